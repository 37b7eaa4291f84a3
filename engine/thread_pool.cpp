#include "engine/thread_pool.hpp"

#include <pthread.h>

#include <csignal>
#include <system_error>

namespace engine {

ThreadPool::ThreadPool(int threads) {
    const int extra = threads > 1 ? threads - 1 : 0;
    workers_.reserve(static_cast<std::size_t>(extra));
    // Workers take no termination signal: a handler that cleans up after a
    // thread of the program's (the writer of the result files) then runs
    // on such a thread, never beside it. They inherit the mask.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    try {
        for (int t = 1; t <= extra; ++t) workers_.emplace_back([this, t] { work(t); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: run with those there are.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ThreadPool::~ThreadPool() {
    finish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
}

void ThreadPool::take_items(int thread) {
    for (int item = next_.fetch_add(1); item < items_; item = next_.fetch_add(1)) {
        fn_(ctx_, item, thread);
    }
}

void ThreadPool::start_job(int items, ItemFn fn, void* ctx) {
    finish();
    if (items <= 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = fn;
        ctx_ = ctx;
        items_ = items;
        next_.store(0);
        busy_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    open_ = true;
    if (!workers_.empty()) wake_.notify_all();
}

void ThreadPool::finish() {
    if (!open_) return;
    take_items(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    open_ = false;
}

void ThreadPool::work(int thread) {
    unsigned seen = 0;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        take_items(thread);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
        done_.notify_one();
    }
}

}  // namespace engine
