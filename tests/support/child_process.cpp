#include "support/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace testing_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr uid_t kNobody = 65534;

// A copy of `exe` in a new folder of the system's temporary folder that
// every user can enter and run from: the build tree may lie where user
// nobody cannot go (a clone in root's home, mode 700).
fs::path reachable_copy(const std::string& exe, fs::path& folder) {
    std::string tmpl = (fs::temp_directory_path() / "vantra-program-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    folder = tmpl;
    using fs::perms;
    const perms everyone_runs = perms::owner_all | perms::group_read | perms::group_exec |
                                perms::others_read | perms::others_exec;
    fs::permissions(folder, everyone_runs);
    const fs::path copy = folder / fs::path(exe).filename();
    fs::copy_file(exe, copy);
    fs::permissions(copy, everyone_runs);
    return copy;
}
}  // namespace

Child::Child(const std::string& exe, const fs::path& dir, bool unprivileged,
             const std::vector<std::string>& args) {
    const bool drop = unprivileged && ::geteuid() == 0;
    const std::string program = drop ? reachable_copy(exe, copy_folder_).string() : exe;
    const std::string cannot_run = drop ? "cannot run " + program + " as user nobody\n" : "";
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
            ::_exit(126);
        }
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        if (drop) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(126);
            }
        }
        ::execv(program.c_str(), argv.data());
        [[maybe_unused]] const ssize_t said = ::write(2, cannot_run.data(), cannot_run.size());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    std::error_code ignored;
    if (!copy_folder_.empty()) fs::remove_all(copy_folder_, ignored);
}

bool Child::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    int n = 0;
    for (const int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    if (n == 0) return false;
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) fail("poll");
    for (int i = 0; i < n && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[65536];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        const bool is_out = fds[i].fd == out_fd_;
        int& fd = is_out ? out_fd_ : err_fd_;
        if (got <= 0) {
            ::close(fd);
            fd = -1;
        } else {
            (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Child::next_line(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const std::size_t end = out_.find('\n', line_start_);
        if (end != std::string::npos) {
            line = out_.substr(line_start_, end - line_start_);
            line_start_ = end + 1;
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (out_fd_ < 0 || left.count() <= 0) return false;
        pump(left);
    }
}

void Child::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

Finished Child::finish(std::chrono::milliseconds timeout) {
    Finished f;
    const auto deadline = Clock::now() + timeout;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 && !f.timed_out) {
            f.timed_out = true;
            ::kill(pid_, SIGKILL);
        }
        pump(f.timed_out ? std::chrono::milliseconds(1000) : left);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0) {
        if (errno != EINTR) fail("wait4");
    }
    pid_ = -1;
    if (WIFEXITED(status)) f.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
    f.out = out_;
    f.err = err_;
    f.max_rss_kb = usage.ru_maxrss;
    return f;
}

}  // namespace testing_support
