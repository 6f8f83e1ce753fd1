// The rate rule of one log call site, apart from any clock or lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace kvo::log {

// How fast one site may write: the limits of a SiteBudget.
struct SiteLimits {
    int burst = 10;
    std::chrono::steady_clock::duration refillEvery = std::chrono::seconds(1);
    std::chrono::steady_clock::duration sumEvery = std::chrono::seconds(5);
};

// A token bucket: a site writes its first `burst` lines, then one more per
// `refillEvery`; the lines beyond are counted, and their sum is due once
// `sumEvery` has passed since the first of them, so a site that keeps going
// costs about a line a second and a sum now and then, however fast it goes.
// The time is passed in and never goes back. One owner at a time; no locks.
class SiteBudget {
public:
    using Clock = std::chrono::steady_clock;

    using Limits = SiteLimits;

    // The lines counted instead of written, and the time since the first of them.
    struct Sum {
        std::uint64_t count = 0;
        Clock::duration span{};
        bool operator==(const Sum&) const = default;
    };

    explicit SiteBudget(Limits limits = {}) : limits(limits), tokens(limits.burst) {}

    // True when the line at `now` is written; false when it was counted.
    bool admit(Clock::time_point now) {
        refill(now);
        if (tokens > 0) {
            --tokens;
            return true;
        }
        if (counted++ == 0) countingSince = now;
        return false;
    }

    // The sum once it is due; nothing before, or when nothing was counted.
    std::optional<Sum> takeDue(Clock::time_point now) {
        if (counted == 0 || now - countingSince < limits.sumEvery) return std::nullopt;
        return takeAll(now);
    }

    // The sum so far, due or not: the log is being drained.
    std::optional<Sum> takeAll(Clock::time_point now) {
        if (counted == 0) return std::nullopt;
        return Sum{std::exchange(counted, 0), now - countingSince};
    }

    // True while lines are counted and not yet summed up.
    bool holding() const { return counted > 0; }

private:
    void refill(Clock::time_point now) {
        if (tokens == limits.burst) {
            lastRefill = now;
            return;
        }
        const auto whole = (now - lastRefill) / limits.refillEvery;
        if (whole <= 0) return;
        if (whole >= limits.burst - tokens) {
            tokens = limits.burst;
            lastRefill = now;
        } else {
            tokens += static_cast<int>(whole);
            lastRefill += whole * limits.refillEvery;
        }
    }

    Limits limits;
    int tokens;
    Clock::time_point lastRefill{};
    std::uint64_t counted = 0;
    Clock::time_point countingSince{};
};

// Writes the sums every KVO_LOG site holds, due or not, and gives each site a
// fresh budget, as a new process would have. For tests that check their lines
// case by case in one process. Any thread; does not throw.
void resetSiteBudgets();

}  // namespace kvo::log
