// vantra.dat and time.dat written on a thread of their own, so that the
// exact mode's iterations, a few milliseconds each, need not wait for the
// disk. When the disk falls behind, the writer goes straight to the newest
// iteration: each file is still replaced whole, by a newer complete version
// every time, and holds the newest iteration once finish() returns.
#pragma once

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
    // `streams` outlives the writer.
    ReportWriter(const engine::TimeGrid& grid, report::KeptStreams& streams);
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // The schedule and trajectory of `iteration`, and its time.dat line.
    // Rethrows a failure of an earlier write.
    void post(int iteration, double elapsed, double cost, const engine::Profile& profile,
              const engine::Trajectory& traj);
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
    std::string log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Snapshot pending_, writing_;
    bool has_pending_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace opt
