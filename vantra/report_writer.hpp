// vantra.dat and time.dat written on a thread of their own, so that the
// iterations, a few milliseconds each in the exact mode, need not wait for
// the disk. The files are rewritten at most once per `interval`: the first
// iteration at once, then the newest one each time, skipping those that
// came between. Each file is still replaced whole, by a newer complete
// version every time, and holds the newest iteration once finish() returns.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.hpp"
#include "files/replace_file.hpp"

namespace opt {

class ReportWriter {
  public:
    // How stale the exact run's files may be while it goes on: a few
    // writes a second, where every iteration's was 113 fsync and rename in
    // a run of a quarter of a second.
    static constexpr std::chrono::milliseconds kInterval{250};

    // `streams` outlives the writer.
    ReportWriter(const engine::TimeGrid& grid, report::KeptStreams& streams,
                 std::chrono::milliseconds interval = kInterval);
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // The schedule and trajectory of `iteration`, and its time.dat line.
    // Rethrows a failure of an earlier write.
    void post(int iteration, double elapsed, double cost, const engine::Profile& profile,
              const engine::Trajectory& traj);
    // Waits until what was posted is on disk, the writer going on; rethrows
    // a write failure. The classic run settles before it prints the next
    // iteration, so that a file that cannot be written stops it after the
    // same line as when it wrote the files itself.
    void settle();
    // Waits until the newest iteration is on disk; rethrows a write failure.
    void finish();

  private:
    struct Snapshot {
        engine::Profile profile{};
        engine::Trajectory traj{};
        std::string log;    // every line of time.dat so far
        std::string fresh;  // the lines not yet written, for a time.dat written into
    };
    void write_loop();
    void stop();

    const engine::TimeGrid& grid_;
    report::KeptStreams& streams_;
    const std::chrono::milliseconds interval_;
    std::string log_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    Snapshot pending_, writing_;
    bool has_pending_ = false;
    bool busy_ = false;  // writing_ is being written
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;
    sigset_t caller_mask_;  // the creating thread's, given back at the end
};

}  // namespace opt
