// A budget of log lines for one kind of event, so a storm of events cannot flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

// The first `burst` events of each window get a line each; the rest are only
// counted, for one line that reports them. One owning thread; no locks.
class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    LogBudget(int burst, Clock::duration window) : burst(burst), window(window) {}

    // True when the event at `now` gets a line of its own; false when it was
    // counted instead. A window starts with the first event after the last one ended.
    bool admit(Clock::time_point now) {
        if (!started || now - windowStart >= window) {
            started = true;
            windowStart = now;
            used = 0;
        }
        if (used < burst) {
            ++used;
            return true;
        }
        ++heldBack;
        return false;
    }

    // The events counted since the last call; forgets them.
    std::uint64_t takeHeldBack() { return std::exchange(heldBack, 0); }

private:
    const int burst;
    const Clock::duration window;
    bool started = false;
    Clock::time_point windowStart{};
    int used = 0;
    std::uint64_t heldBack = 0;
};
