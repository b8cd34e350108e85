#pragma once
// A fixed set of threads that take turns at the items of one job at a time, the calling thread included.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmar {

// The processors this process may run on, or nothing when the system does not say.
std::optional<std::size_t> available_processors();
// The same, at least 1.
std::size_t processor_count();

class Workers {
public:
    // count threads in all, this one included; the others start on the first job that has work for them.
    explicit Workers(std::size_t count) : count_(count < 1 ? 1 : count) {}
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t count() const { return count_; }

    // Calls fn(i) for every i below n, on the workers and this thread, and returns when all are done.
    // fn must not throw.
    void run(std::size_t n, const std::function<void(std::size_t)>& fn);

private:
    void drain(const std::function<void(std::size_t)>& fn, std::size_t n) {
        for (std::size_t i; (i = next_.fetch_add(1)) < n;) fn(i);
    }
    void serve(std::uint64_t seen);

    std::size_t count_;
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable wake_, idle_;
    const std::function<void(std::size_t)>* fn_ = nullptr;
    std::size_t n_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t busy_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
};

}  // namespace velmar
