// A byte budget whose held-back lines are counted by name, apart from any clock or lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvo/log/byteBucket.hpp"

namespace kvo::log {

// The lines held back since the last sum: a count per name (a call site, a
// client), the largest first, and the time since the first of them.
struct HeldSum {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    std::chrono::steady_clock::duration span{};
    std::uint64_t total() const;
    bool operator==(const HeldSum&) const = default;
};

// A ByteBucket, and the lines it held back counted under a name each. Their
// sum is due once `sumEvery` has passed since the first of them, so a
// flooding writer costs its rate and a sum now and then. The time is passed
// in and never goes back. One owner at a time; no locks.
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    LineBudget(BucketLimits limits, Clock::duration sumEvery) : bucket_(limits), sumEvery_(sumEvery) {}

    // True when a line may be written at `now`; it is then charged its bytes.
    bool admit(Clock::time_point now) { return bucket_.admit(now); }
    void charge(std::size_t bytes, double floor = -std::numeric_limits<double>::infinity()) {
        bucket_.charge(bytes, floor);
    }
    // New limits from `now` on; see ByteBucket::setLimits.
    void setLimits(BucketLimits limits, Clock::time_point now) { bucket_.setLimits(limits, now); }
    const BucketLimits& limits() const { return bucket_.limits(); }

    // Counts a line held back at `now` under `name`. Throws only on allocation failure.
    void hold(std::string_view name, Clock::time_point now, std::uint64_t lines = 1);

    // The sum once it is due; nothing before, or when nothing is held.
    std::optional<HeldSum> takeDue(Clock::time_point now);
    // The sum so far, due or not: the log is being drained.
    std::optional<HeldSum> takeAll(Clock::time_point now);

    bool holding() const { return !held_.empty(); }
    // True when the budget at `now` is as a fresh one: a full bucket, nothing held.
    bool idle(Clock::time_point now) const { return held_.empty() && bucket_.full(now); }

private:
    ByteBucket bucket_;
    Clock::duration sumEvery_;
    std::map<std::string, std::uint64_t, std::less<>> held_;
    Clock::time_point holdingSince_{};
};

}  // namespace kvo::log
