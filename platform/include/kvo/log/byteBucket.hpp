// A token bucket counted in bytes, apart from any clock or lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

namespace kvo::log {

// How much may be written at once, and how fast after that.
struct BucketLimits {
    double burstBytes = 0;
    double bytesPerSecond = 0;
};

// Starts full; a line may go while the bucket holds anything, and then costs
// its bytes, so the level may fall below zero by the last line's size: a line
// is admitted before it is formatted, when its size is not known yet. The
// time is passed in and never goes back. One owner at a time; no locks.
class ByteBucket {
public:
    using Clock = std::chrono::steady_clock;

    explicit ByteBucket(BucketLimits limits) : limits_(limits), level_(limits.burstBytes) {}

    // True when a line may be written at `now`.
    bool admit(Clock::time_point now) {
        level_ = levelAt(now);
        last_ = now;
        return level_ > 0;
    }

    // Takes a written line's bytes out of the bucket, never leaving it below
    // `floor`: a debt past that is forgiven.
    void charge(std::size_t bytes, double floor = -std::numeric_limits<double>::infinity()) {
        level_ = std::max(floor, level_ - static_cast<double>(bytes));
    }

    // New limits from `now` on (a job started or ended): what was earned at
    // the old rate stays, up to the new burst.
    void setLimits(BucketLimits limits, Clock::time_point now) {
        level_ = levelAt(now);
        last_ = now;
        limits_ = limits;
        level_ = std::min(level_, limits_.burstBytes);
    }
    const BucketLimits& limits() const { return limits_; }

    // True when the bucket at `now` has refilled to its burst: it holds no
    // trace of what was written.
    bool full(Clock::time_point now) const { return levelAt(now) >= limits_.burstBytes; }

private:
    double levelAt(Clock::time_point now) const {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        return std::min(limits_.burstBytes, level_ + seconds * limits_.bytesPerSecond);
    }

    BucketLimits limits_;
    double level_;
    Clock::time_point last_{};
};

}  // namespace kvo::log
