#include "launcher/game/bandwidth.hpp"

#include <algorithm>
#include <limits>

namespace velmar::game {

namespace {

// n bytes at the rate, rounded up to the next nanosecond: rounding never lets a byte through early.
std::chrono::nanoseconds time_for(std::uint64_t n, std::uint64_t rate) {
    const unsigned __int128 ns = (static_cast<unsigned __int128>(n) * 1'000'000'000u + rate - 1) / rate;
    const auto most = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max() / 4);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, most)));
}

}  // namespace

TokenBucket::TokenBucket(std::uint64_t rate, std::uint64_t burst, Clock::time_point start)
    : rate_(rate), burst_(burst), burst_time_(rate == 0 ? std::chrono::nanoseconds(0) : time_for(burst, rate)),
      paid_until_(start) {}

std::chrono::nanoseconds TokenBucket::take(std::uint64_t n, Clock::time_point now) {
    if (rate_ == 0) return std::chrono::nanoseconds(0);
    std::lock_guard lock(m_);
    // What was not used while nobody drew is kept up to the burst, never more.
    paid_until_ = std::max(paid_until_, now - burst_time_);
    paid_until_ += time_for(n, rate_);
    return paid_until_ > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(paid_until_ - now)
                             : std::chrono::nanoseconds(0);
}

std::uint64_t bandwidth_burst(std::uint64_t rate) { return std::max<std::uint64_t>(rate / 10, 64 * 1024); }

}  // namespace velmar::game
