#pragma once
// The run's bandwidth cap as bytes arrive: every transfer of a run draws from one token bucket, so the
// run as a whole never goes faster than the cap, not even for the first seconds while the first objects
// are still on their way.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace velmar::game {

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // `rate` bytes per second (0: unlimited); `burst` bytes may pass at once after a pause. The bucket is
    // empty at `start`, so the bytes taken by any instant never exceed rate × the time since `start`.
    TokenBucket(std::uint64_t rate, std::uint64_t burst, Clock::time_point start);

    // Takes n bytes and returns how long the caller must wait before it goes on with them. The bytes are
    // taken at once: a second caller that comes while the first still waits queues behind it.
    std::chrono::nanoseconds take(std::uint64_t n, Clock::time_point now);

    std::uint64_t rate() const { return rate_; }
    std::uint64_t burst() const { return burst_; }

private:
    std::mutex m_;
    const std::uint64_t rate_;
    const std::uint64_t burst_;
    const std::chrono::nanoseconds burst_time_;
    // When everything taken so far has been paid for at the rate.
    Clock::time_point paid_until_;
};

// The bucket's burst for a cap: a tenth of a second's bytes, at least 64 KiB, so that a window of any
// length carries at most a tenth of a second more than the cap.
std::uint64_t bandwidth_burst(std::uint64_t rate);

}  // namespace velmar::game
