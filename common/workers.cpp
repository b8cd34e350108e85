/*
 * Shares the items of one job among the calling thread and workers that wait between jobs. run
 * publishes the job under m_ and raises generation_ to wake them, then every thread takes indexes
 * from the atomic next_ until they run out. The last worker to finish wakes run.
 */
#include "common/workers.hpp"

#include <sched.h>

namespace velmar {

std::optional<std::size_t> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    unsigned hc = std::thread::hardware_concurrency();
    if (hc > 0) return hc;
    return std::nullopt;
}

std::size_t processor_count() { return available_processors().value_or(1); }

Workers::~Workers() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void Workers::run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (count_ == 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    // Threads are made when first needed: a run with nothing to share out starts none.
    while (threads_.size() + 1 < count_) threads_.emplace_back([this, seen = generation_] { serve(seen); });
    {
        std::lock_guard lock(m_);
        fn_ = &fn;
        n_ = n;
        next_.store(0);
        busy_ = threads_.size();
        // A thread just started holds the number from before this step, so it takes this job even
        // if it first waits after the notify.
        ++generation_;
    }
    wake_.notify_all();
    drain(fn, n);
    std::unique_lock lock(m_);
    // Waits for threads, not just items: a late one could otherwise call an ended function or take
    // the next job's indexes.
    idle_.wait(lock, [&] { return busy_ == 0; });
    fn_ = nullptr;
}

void Workers::serve(std::uint64_t seen) {
    for (;;) {
        const std::function<void(std::size_t)>* fn;
        std::size_t n;
        {
            std::unique_lock lock(m_);
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            fn = fn_;
            n = n_;
        }
        drain(*fn, n);
        std::lock_guard lock(m_);
        if (--busy_ == 0) idle_.notify_all();
    }
}

}  // namespace velmar
