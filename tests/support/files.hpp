// Files and scratch directories of tests that run vantra.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace testing_support {

// Reads a whole file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);
void spit(const std::filesystem::path& path, const std::string& content);
// The names in a directory.
std::set<std::string> entries(const std::filesystem::path& dir);
// pv.txt and extinp.txt of the bundled example, writable copies.
void copy_example(const std::filesystem::path& dir);

// Without the figures that differ from run to run: the computation time at
// the end of the console, and columns 16 to 39 (elapsed seconds) of time.dat.
std::string without_computation_time(const std::string& console);
std::string without_elapsed_seconds(const std::string& progress_log);

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Reads a FIFO on a thread of its own: what every writer writes, in order,
// until stop().
class FifoReader {
  public:
    explicit FifoReader(const std::filesystem::path& fifo);
    ~FifoReader();
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    // Everything read, once the writers so far are done.
    std::string stop();

  private:
    int keeper_, fd_;
    std::string text_;
    std::thread thread_;
};

// Limits the size of files this process writes for the scope: a write
// past it goes out in part and fails, as on a full file system.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a dead process
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace testing_support
