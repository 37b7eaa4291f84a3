#include "vantra/report_writer.hpp"

#include <pthread.h>

#include <csignal>
#include <utility>

#include "files/replace_file.hpp"
#include "vantra/result_files.hpp"

namespace opt {

ReportWriter::ReportWriter(const engine::TimeGrid& grid, report::KeptStreams& streams,
                           std::chrono::milliseconds interval)
    : grid_(grid), streams_(streams), interval_(interval), thread_([this] { write_loop(); }) {
    // From here on SIGINT, SIGTERM and SIGHUP go to the writer (the
    // engine's workers block them too): their handler removes the temporary
    // file of a write it interrupts, and nothing else writes one meanwhile.
    // On any other thread it could run while the writer creates the next.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &caller_mask_);
}

ReportWriter::~ReportWriter() {
    stop();
}

void ReportWriter::post(int iteration, double elapsed, double cost, const engine::Profile& profile,
                        const engine::Trajectory& traj) {
    const std::string line = report::progress_log_line(iteration, elapsed, cost);
    log_ += line;
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    pending_.profile = profile;
    pending_.traj = traj;
    pending_.log = log_;
    pending_.fresh += line;
    has_pending_ = true;
    wake_.notify_one();
}

void ReportWriter::settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return error_ || (!has_pending_ && !busy_); });
    if (error_) std::rethrow_exception(error_);
}

void ReportWriter::finish() {
    stop();
    if (error_) std::rethrow_exception(error_);
}

void ReportWriter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr);
    }
}

void ReportWriter::write_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next_write = std::chrono::steady_clock::now();
    while (true) {
        wake_.wait(lock, [this] { return has_pending_ || stopping_; });
        // Iterations that come before the next write is due replace each
        // other; the end of the run writes the newest at once.
        wake_.wait_until(lock, next_write, [this] { return stopping_; });
        if (!has_pending_) return;
        std::swap(pending_, writing_);
        pending_.fresh.clear();  // written last time round
        has_pending_ = false;
        busy_ = true;
        lock.unlock();
        try {
            // In the classic run's order: the schedule first, then its log line.
            report::SAVSOL(writing_.profile, writing_.traj, grid_, settings::kProfileFileName,
                           streams_);
            // A device or FIFO gets each line once, as the classic run's does.
            report::replace_file("time.dat",
                                 report::written_into("time.dat") ? writing_.fresh : writing_.log,
                                 streams_);
        } catch (...) {
            lock.lock();
            error_ = std::current_exception();
            busy_ = false;
            idle_.notify_all();
            return;
        }
        next_write = std::chrono::steady_clock::now() + interval_;
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

}  // namespace opt
