// Budgets of log lines, so a storm of events cannot flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// What a budget held back: the count for the line "... and N more like this in
// the last S s", and the time S since the first of them.
struct HeldBackLines {
    std::uint64_t count = 0;
    LogBudget::Clock::duration span{};
    bool operator==(const HeldBackLines&) const = default;
};

// The lines of one kind from one source (a connection, a request): a burst of
// `firstLines` lines of their own, then one more per `refillEvery`; the events
// beyond are counted and summed up at most once per `summaryEvery`, so a
// source that keeps going costs a line now and then, however fast it goes.
// One owner at a time; no locks.
class SourceLogBudget {
public:
    using Clock = LogBudget::Clock;

    struct Verdict {
        bool ownLine = false;              // the event gets its own line
        std::optional<HeldBackLines> due;  // a sum to log now, before that line
    };

    SourceLogBudget(int firstLines, Clock::duration refillEvery, Clock::duration summaryEvery)
        : firstLines(firstLines), refillEvery(refillEvery), summaryEvery(summaryEvery), tokens(firstLines) {}

    // The event at `now`: its own line, or counted. `now` never goes back.
    Verdict admit(Clock::time_point now) {
        refill(now);
        Verdict verdict;
        if (tokens > 0) {
            --tokens;
            verdict.ownLine = true;
            verdict.due = takeDue(now);
            return verdict;
        }
        if (heldBack++ == 0) countingSince = now;
        verdict.due = takeDue(now);
        return verdict;
    }

    // The sum, once summaryEvery has passed since the first event it counts;
    // nothing before, or when nothing was held back.
    std::optional<HeldBackLines> takeDue(Clock::time_point now) {
        if (heldBack == 0 || now - countingSince < summaryEvery) return std::nullopt;
        return takeAll(now);
    }

    // The sum so far, due or not: the source is going away.
    std::optional<HeldBackLines> takeAll(Clock::time_point now) {
        if (heldBack == 0) return std::nullopt;
        return HeldBackLines{std::exchange(heldBack, 0), now - countingSince};
    }

    // True when a fresh budget would decide as this one at `now`: nothing held
    // back and the burst whole again.
    bool forgettable(Clock::time_point now) {
        refill(now);
        return heldBack == 0 && tokens == firstLines;
    }

private:
    void refill(Clock::time_point now) {
        if (tokens == firstLines) {
            lastRefill = now;
            return;
        }
        const auto whole = (now - lastRefill) / refillEvery;
        if (whole <= 0) return;
        if (whole >= firstLines - tokens) {
            tokens = firstLines;
            lastRefill = now;
        } else {
            tokens += static_cast<int>(whole);
            lastRefill += whole * refillEvery;
        }
    }

    const int firstLines;
    const Clock::duration refillEvery;
    const Clock::duration summaryEvery;
    int tokens;
    Clock::time_point lastRefill{};
    std::uint64_t heldBack = 0;
    Clock::time_point countingSince{};
};
