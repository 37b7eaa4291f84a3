// A program started in a directory of its own, watched from the test: its
// console lines as they come, signals, its end and its peak memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct Finished {
    bool timed_out = false;  // still running at the deadline, then killed
    int exit_status = -1;    // when it exited
    int signal = 0;          // when a signal ended it
    std::string out, err;    // everything it wrote, lines already read included
    long max_rss_kb = 0;
};

class Child {
  public:
    // Starts `exe` in `dir`, standard input from /dev/null, output piped.
    // Termination signals start at their default action, as in a terminal.
    // `unprivileged`: when run as root, become user and group nobody first,
    // so that file permissions apply; `exe` then runs from a copy that user
    // can reach. `args` follow the program name.
    Child(const std::string& exe, const std::filesystem::path& dir, bool unprivileged = false,
          const std::vector<std::string>& args = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next complete line of standard output, without its line end; false
    // when the output ended or nothing came within `timeout`.
    bool next_line(std::string& line, std::chrono::milliseconds timeout);
    void signal(int sig);
    pid_t pid() const { return pid_; }
    // Collects the rest of the output and reaps the child, killing it when
    // it is still running after `timeout`.
    Finished finish(std::chrono::milliseconds timeout);

  private:
    // Reads what is there within `timeout`; false when both pipes are closed.
    bool pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::size_t line_start_ = 0;
    std::filesystem::path copy_folder_;  // of the copy run as nobody
};

}  // namespace testing_support
