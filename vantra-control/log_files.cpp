/*
 * Appends whole lines to the controller's logs, converts the lines of control.log to and from
 * text, and keeps a second controller out of the folder. LineFile::append first checks that its
 * descriptor is still the file at the path, then cuts off what a failed write left, and only then
 * writes; `fragment_` carries that remainder from one call to the next. The cut relies on no one
 * else appending, so the FolderLock has to be held before lines are written. format_line and
 * parse_line share one layout of ten words and must change together.
 */
#include "vantra-control/log_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "files/fatal_error.hpp"
#include "files/reader.hpp"
#include "files/warm_start.hpp"
#include "vantra-control/text.hpp"

namespace control {

namespace {

int open_append(const std::string& path) {
    // Non-blocking: a FIFO in a log's place is refused, not waited on.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
}

}  // namespace

bool write_whole(int fd, const std::string& text, std::size_t& done) {
    // One write on an O_APPEND descriptor: a reader never sees half a line
    // from us, a crash at worst leaves the end of one.
    done = 0;
    // A short write goes on from where it stopped. On failure `done` tells the caller how many
    // bytes to cut back off.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string format_line(const PeriodLine& l) {
    const std::string setpoint = l.setpoint ? printed("%.8f", *l.setpoint) : "none";
    std::string status;
    // Status words are joined by commas and the line is split at blanks, so a word holding either
    // would not read back as it was.
    for (const auto& s : l.status) status += (status.empty() ? "" : ",") + s;
    if (status.empty()) status = "ok";
    return printed("%.3f %s %.3f %.2f %.3f %.3f %.3f %.3f %.3f %s", l.time, setpoint.c_str(),
                   l.outlet, l.bias[0], l.bias[1], l.bias[2], l.rms, l.estimate_seconds,
                   l.plan_seconds, status.c_str());
}

bool parse_line(const std::string& text, PeriodLine& line) {
    std::istringstream in(text);
    std::string words[10], extra;
    for (auto& w : words)
        if (!(in >> w)) return false;
    if (in >> extra) return false;
    double v[9];
    for (int k = 0; k < 9; ++k) {
        // v[1] stays unset for "none", and is read below only when the word is something else.
        if (k == 1 && words[k] == "none") continue;
        char* end = nullptr;
        v[k] = std::strtod(words[k].c_str(), &end);
        // A word is never empty here, so this catches both text that is no number and a number
        // with a tail, such as "1.2x". A "nan", as format_line prints for a value not known,
        // passes.
        if (*end != '\0') return false;
    }
    line = PeriodLine{};
    line.time = v[0];
    if (words[1] != "none") line.setpoint = v[1];
    line.outlet = v[2];
    line.bias = {v[3], v[4], v[5]};
    line.rms = v[6];
    line.estimate_seconds = v[7];
    line.plan_seconds = v[8];
    if (words[9] != "ok") {
        std::istringstream status(words[9]);
        for (std::string w; std::getline(status, w, ',');) line.status.push_back(w);
    }
    // `line` is already overwritten when a time that is not finite makes this false; the returns
    // above leave it alone.
    return std::isfinite(line.time);
}

LineFile::LineFile(std::string path) : path_(std::move(path)) {}

LineFile::~LineFile() {
    if (fd_ >= 0) ::close(fd_);
}

void LineFile::open() {
    fd_ = open_append(path_);
    if (fd_ < 0) throw report::FatalError(path_ + ": cannot open: " + std::strerror(errno));
    // Cutting a fragment off and noticing a removal need a file.
    struct stat st {};
    // A FIFO that has a reader does open without blocking, so the type is checked on the
    // descriptor itself.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw report::FatalError(path_ + ": cannot open: not a regular file");
    }
}

void LineFile::tell(const std::string& fault) {
    if (fault == told_) return;
    std::fprintf(stderr, "vantra-control: %s: %s\n", path_.c_str(), fault.c_str());
    told_ = fault;
}

// With a file of 1000 bytes and a fragment of 12, the file is cut to 988, and the next write lands
// there because the descriptor appends. On failure `fragment_` stays, so the next append tries
// again, and errno is left for the caller's message.
bool LineFile::cut_fragment() {
    // Only this process appends (the folder is locked): the fragment is the
    // file's end.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 ||
        ::ftruncate(fd_, st.st_size - static_cast<off_t>(fragment_)) != 0) {
        return false;
    }
    fragment_ = 0;
    return true;
}

bool LineFile::append(const std::string& line) {
    if (fd_ < 0) return false;
    struct stat st {
    }, at_path{};
    if (::fstat(fd_, &st) == 0) {
        // Removed, alone or with the folder: lines written on would go where
        // no one can read them. Renamed (logrotate): the lines go to the
        // path, a new file, from the first after the rename; those before it
        // are whole at the end of the renamed one.
        const bool removed = st.st_nlink == 0;
        // Inode numbers are unique only within one device, so both are compared.
        const bool renamed =
            !removed && (::stat(path_.c_str(), &at_path) != 0 || at_path.st_ino != st.st_ino ||
                         at_path.st_dev != st.st_dev);
        if (removed || renamed) {
            // The new file is opened before the old descriptor is closed: if that fails, the old
            // one stays in place and the next append comes back here to try again.
            const int fd = open_append(path_);
            if (fd < 0) {
                tell(std::string(removed ? "removed" : "renamed") +
                     " while running, and cannot be created again (" + std::strerror(errno) +
                     "): its lines are lost until it can be");
                return false;
            }
            // A line the renamed file holds in part ends there, cut off.
            if (renamed && fragment_ > 0) cut_fragment();
            ::close(fd_);
            fd_ = fd;
            fragment_ = 0;
            if (removed) {
                std::fprintf(stderr, "vantra-control: %s: removed while running: created again\n",
                             path_.c_str());
            }
        }
    }
    if (fragment_ > 0 && !cut_fragment()) {
        tell(std::string("cannot cut off a line written in part (") + std::strerror(errno) +
             "): no line is written after it");
        return false;
    }
    std::size_t done = 0;
    if (!write_whole(fd_, line + "\n", done)) {
        // The reason is taken before cut_fragment, whose own calls can change errno.
        const std::string reason = std::strerror(errno);
        fragment_ = done;
        if (fragment_ > 0) cut_fragment();
        tell("cannot write: " + reason);
        return false;
    }
    // A fault was told earlier and this line went out, so its end is told once and a later fault
    // will be reported anew.
    if (!told_.empty()) {
        std::fprintf(stderr, "vantra-control: %s: written again\n", path_.c_str());
        told_.clear();
    }
    return true;
}

// Closing the descriptor releases the lock, as the end of the process does, even a crash. A lock
// file left behind therefore does not block the next start.
FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

void FolderLock::acquire(const std::string& folder) {
    const std::string path =
        folder.empty() || folder == "." ? "vantra-control.lock" : folder + "/vantra-control.lock";
    // Opened without truncation, since the file may hold the PID of a running holder; it is
    // emptied only once the lock is ours. Close-on-exec keeps a program started from here from
    // inheriting the descriptor, and the lock with it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw report::FatalError(path + ": cannot open: " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        std::size_t done = 0;
        if (::ftruncate(fd_, 0) != 0 || !write_whole(fd_, pid, done)) {
            throw report::FatalError(path + ": cannot write: " + std::strerror(errno));
        }
        return;
    }
    // Only EWOULDBLOCK means that another holds the lock; any other error is reported as a failure
    // to lock.
    const int error = errno;
    if (error != EWOULDBLOCK) {
        throw report::FatalError(path + ": cannot lock: " + std::strerror(error));
    }
    std::string holder, why;
    // The holder may have locked the file but not yet written its PID; the text is then empty and
    // shown as "unknown".
    opt::read_range(fd_, 0, 32, holder, why);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    std::string name = folder;
    if (folder.empty() || folder == ".") {
        char here[4096];
        name = ::getcwd(here, sizeof here) ? here : ".";
    }
    throw report::FatalError(name + ": in use by another vantra-control (PID " +
                             (holder.empty() ? "unknown" : input::printable(holder)) + ")");
}

}  // namespace control
