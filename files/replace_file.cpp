#include "files/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace report {

namespace {
[[noreturn]] void io_failure(const std::string& name, const std::string& what, int error) {
    throw FatalError(name + ": " + what + ": " + std::strerror(error));
}

// The temporary file being written, for the interrupt handler, which may run
// on any thread. The name is complete before `pending` is set and stays
// unchanged until it is cleared.
char pending_name[256];
std::atomic<bool> pending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

struct PendingTemporary {
    explicit PendingTemporary(const std::string& temp) {
        if (temp.size() >= sizeof pending_name) return;  // not ours to clean up then
        std::memcpy(pending_name, temp.c_str(), temp.size() + 1);
        pending.store(true, std::memory_order_release);
    }
    ~PendingTemporary() { pending.store(false, std::memory_order_release); }
    PendingTemporary(const PendingTemporary&) = delete;
    PendingTemporary& operator=(const PendingTemporary&) = delete;
};

void remove_pending_and_reraise(int sig) {
    if (pending.load(std::memory_order_acquire)) ::unlink(pending_name);
    ::raise(sig);  // the default action is back (SA_RESETHAND): the process ends by `sig`
}

// 0 or the errno of the first failure.
int write_all(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}
}  // namespace

void remove_temporary_on_interrupt() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if (old.sa_handler == SIG_IGN) continue;  // nohup, background jobs: keep ignoring
        struct sigaction action {};
        action.sa_handler = remove_pending_and_reraise;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &action, nullptr);
    }
}

namespace {

bool is_stream(mode_t mode) {
    return S_ISCHR(mode) || S_ISFIFO(mode);
}

// What stands at a name that is neither replaced nor written into.
const char* refused_kind(mode_t mode) {
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;  // a regular file, a directory (rename says no), a stream
}

// A name in /dev itself or in /proc (/dev/stdout, /dev/fd/1, which is in
// /proc) stands for a stream the caller opened, whatever it leads to:
// renaming over it would change the system's /dev, so it is only ever
// written into. Folders below /dev (/dev/shm) hold files like any other.
bool in_system_folder(const std::string& name) {
    const std::string::size_type slash = name.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    char real[PATH_MAX];
    if (::realpath(folder.c_str(), real) == nullptr) return false;
    if (std::strcmp(real, "/dev") == 0) return true;
    return std::strncmp(real, "/proc", 5) == 0 && (real[5] == '\0' || real[5] == '/');
}

// Opens the device or FIFO at `name` for writing into it as a shell's ">"
// would (a file behind a name in /dev or /proc is appended to, so that
// nothing of what the caller's stream holds is lost). -1 when by the time it
// is open it is something else after all.
int open_into(const std::string& name) {
    const bool system = in_system_folder(name);
    const int fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (system ? O_APPEND : 0));
    if (fd < 0) {
        const int error = errno;
        io_failure(name, "cannot open", error);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(is_stream(st.st_mode) || (system && S_ISREG(st.st_mode)))) {
        ::close(fd);
        if (system)
            throw FatalError(name + ": only a character device, a FIFO or a file is written");
        return -1;
    }
    return fd;
}

// The open stream that `name` is written into, or -1 when it is replaced
// by a file. A block device or a socket there is refused.
int stream_at(const std::string& name) {
    struct stat st;
    bool stream = false;
    if (::stat(name.c_str(), &st) == 0) {
        if (const char* kind = refused_kind(st.st_mode)) {
            throw FatalError(name + ": " + kind +
                             "; only a regular file, a character device or a FIFO is written");
        }
        stream = is_stream(st.st_mode);
    }
    // /dev/null, a terminal, a pipe: written into, never replaced by a file
    // (as root a rename would replace the device itself).
    if (!stream && !in_system_folder(name)) return -1;
    return open_into(name);
}

void write_stream(const std::string& name, int fd, const std::string& content) {
    const int error = write_all(fd, content);
    if (error != 0) io_failure(name, "cannot write", error);
}

void write_and_close(const std::string& name, int fd, const std::string& content) {
    int error = write_all(fd, content);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) io_failure(name, "cannot write", error);
}

void replace_by_rename(const std::string& name, const std::string& content) {
    // A fixed temporary name: a run killed mid-write leaves at most this one
    // file, and the next run's write of the same file removes it.
    const std::string temp = name + ".tmp";
    const PendingTemporary guard(temp);
    // Whatever sits under that name (a stale file, a link planted there) goes
    // first, so that the content lands in a new file of our own.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        io_failure(name, "cannot create " + temp, error);
    }
    int error = write_all(fd, content);
    // Flushed before the rename, so that after a crash the name holds either
    // the old or the new content in full.
    if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        io_failure(name, "cannot write", error);
    }
    if (::rename(temp.c_str(), name.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        io_failure(name, "cannot replace", error);
    }
}

}  // namespace

bool written_into(const std::string& name) {
    struct stat st;
    return (::stat(name.c_str(), &st) == 0 && is_stream(st.st_mode)) || in_system_folder(name);
}

namespace {

// The folder that holds `name` and the name's last part.
std::pair<std::string, std::string> folder_and_entry(const std::string& name) {
    const std::string::size_type slash = name.rfind('/');
    if (slash == std::string::npos) return {".", name};
    return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

// Whether replacing `a` and replacing `b` replace one directory entry: the
// same last part in the same folder, however the folder is named. What is
// written into (a device, a FIFO) is no entry that is replaced.
bool same_entry(const std::string& a, const std::string& b) {
    if (written_into(a) || written_into(b)) return false;
    const auto [folder_a, entry_a] = folder_and_entry(a);
    const auto [folder_b, entry_b] = folder_and_entry(b);
    struct stat sa, sb;
    return entry_a == entry_b && ::stat(folder_a.c_str(), &sa) == 0 &&
           ::stat(folder_b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Why replace_file(name) would fail at once, in its words; empty when it
// would not (a stream is opened only when written).
std::string unwritable(const std::string& name) {
    if (written_into(name)) return "";
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::string("cannot replace: ") + std::strerror(EISDIR);
        if (const char* kind = refused_kind(st.st_mode)) {
            return std::string(kind) +
                   "; only a regular file, a character device or a FIFO is "
                   "written";
        }
    }
    const std::string temp = name + ".tmp";
    const std::string folder = folder_and_entry(name).first;
    int error = 0;
    if (::stat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = EEXIST;
    } else if (::stat(folder.c_str(), &st) != 0) {
        error = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
    } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = errno;
    }
    if (error == 0) return "";
    return "cannot create " + temp + ": " + std::strerror(error);
}

}  // namespace

void check_outputs(std::span<const std::string> outputs, std::span<const std::string> inputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const std::string &a = outputs[j], &b = outputs[i];
            if (same_entry(a, b) || same_entry(a + ".tmp", b) || same_entry(a, b + ".tmp")) {
                throw FatalError(b + ": the same file as the output " + a + "; nothing written");
            }
        }
    }
    struct stat in_st, out_st;
    for (const std::string& output : outputs) {
        for (const std::string& candidate : {output, output + ".tmp"}) {
            if (::stat(candidate.c_str(), &out_st) != 0) continue;
            for (const std::string& input : inputs) {
                if (::stat(input.c_str(), &in_st) != 0) continue;
                if (in_st.st_dev != out_st.st_dev || in_st.st_ino != out_st.st_ino) continue;
                throw FatalError(
                    output +
                    (candidate == output ? ": the output" : ": its temporary file " + candidate) +
                    " is the input " + input + "; nothing written");
            }
        }
    }
    for (const std::string& output : outputs) {
        const std::string why = unwritable(output);
        if (!why.empty()) throw FatalError(output + ": " + why + "; nothing written");
    }
}

void replace_file(const std::string& name, const std::string& content) {
    const int fd = stream_at(name);
    if (fd < 0) return replace_by_rename(name, content);
    write_and_close(name, fd, content);
}

KeptStreams::~KeptStreams() {
    for (const Stream& stream : streams_) {
        if (stream.fd >= 0) ::close(stream.fd);
    }
}

void replace_file(const std::string& name, const std::string& content, KeptStreams& kept) {
    const std::lock_guard<std::mutex> lock(kept.mutex_);
    for (const KeptStreams::Stream& stream : kept.streams_) {
        if (stream.fd >= 0 && stream.name == name) return write_stream(name, stream.fd, content);
    }
    const int fd = stream_at(name);
    if (fd < 0) return replace_by_rename(name, content);
    for (KeptStreams::Stream& stream : kept.streams_) {
        if (stream.fd >= 0) continue;
        stream.name = name;
        stream.fd = fd;
        return write_stream(name, fd, content);
    }
    // More streams than a run has result files: this one is written alone.
    write_and_close(name, fd, content);
}

}  // namespace report
