// The budgets of log lines that keep a storm of events from flooding the log.
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/logBudget.h"
#include "server/logFloodGuard.h"
#include "tests/support/LogCapture.h"

using namespace std::chrono_literals;

// A window opens with the first event after the last one closed and admits two lines; the rest in
// it are only counted, so 1000 ms opens the second window.
TEST(LogBudget, ABurstPerWindowGetsLinesAndTheRestIsCountedOnce) {
    LogBudget budget(2, 1s);
    const LogBudget::Clock::time_point t0{};
    const struct {
        std::chrono::milliseconds at;
        bool admitted;
    } events[] = {
        {0ms, true},    {10ms, true},   {20ms, false},   {999ms, false},  // the first window
        {1000ms, true}, {1500ms, true}, {1600ms, false},                  // a window starts with its first event
        {5000ms, true},                                                   // after a quiet spell
    };
    // Tallies the refused events, three in all, to compare with the count the budget hands back.
    std::uint64_t counted = 0;
    for (const auto& e : events) {
        EXPECT_EQ(budget.admit(t0 + 1h + e.at), e.admitted) << e.at.count() << " ms";
        if (!e.admitted) ++counted;
    }
    // Taking the count clears it, so the second take returns zero.
    EXPECT_EQ(budget.takeHeldBack(), counted);
    EXPECT_EQ(budget.takeHeldBack(), 0u);
}

// Each due sum carries the count since the last sum and the span from its first counted event: 200
// to 3200 ms gives three lines in 3000 ms.
TEST(SourceLogBudget, ABurstThenOneLineARefillAndTheRestSummedAtMostOncePerPeriod) {
    // Two lines at once, one more every 10 s; sums at most every 3 s.
    SourceLogBudget budget(2, 10s, 3s);
    const SourceLogBudget::Clock::time_point t0 = SourceLogBudget::Clock::time_point{} + 1h;
    using Sum = std::optional<HeldBackLines>;
    const struct {
        std::chrono::milliseconds at;
        bool ownLine;
        Sum due;
    } events[] = {
        {0ms, true, {}},
        {100ms, true, {}},
        {200ms, false, {}},  // the burst is spent: counted from here
        {1000ms, false, {}},
        {3200ms, false, HeldBackLines{3, 3000ms}},  // 3 s after the first one counted
        {5000ms, false, {}},
        {10000ms, true, HeldBackLines{1, 5000ms}},  // the refill's line, after the sum that is due
        {10100ms, false, {}},
    };
    for (const auto& e : events) {
        // At 5000 ms no sum is due, only 1800 ms after the one at 3200 ms; at 10000 ms the refill
        // brings a line and the due sum at once.
        const SourceLogBudget::Verdict verdict = budget.admit(t0 + e.at);
        EXPECT_EQ(verdict.ownLine, e.ownLine) << e.at.count() << " ms";
        EXPECT_EQ(verdict.due, e.due) << e.at.count() << " ms";
    }
    // Only 1000 ms have passed since the sum at 10000 ms, less than the 3 s period.
    EXPECT_EQ(budget.takeDue(t0 + 11000ms), Sum{}) << "not yet due";
    EXPECT_FALSE(budget.forgettable(t0 + 11000ms));
    // takeAll ignores the period: the line counted at 10100 ms comes out with a 900 ms span.
    EXPECT_EQ(budget.takeAll(t0 + 11000ms), (HeldBackLines{1, 900ms})) << "a source going away takes what it holds";
    EXPECT_EQ(budget.takeAll(t0 + 11000ms), Sum{});
    // The bucket, empty after 10000 ms, gets one token back at 20000 ms and the second at 30000
    // ms; only a full bucket can be forgotten.
    EXPECT_FALSE(budget.forgettable(t0 + 29999ms)) << "one line of the burst still missing";
    EXPECT_TRUE(budget.forgettable(t0 + 30000ms));
    EXPECT_TRUE(budget.admit(t0 + 30000ms).ownLine);
    EXPECT_TRUE(budget.admit(t0 + 30000ms).ownLine);
    EXPECT_FALSE(budget.admit(t0 + 30000ms).ownLine);
}

namespace {

const FloodLineKind kKind{"Test.flood: refused", kvo::log::error};
const FloodLineKind kOther{"Test.flood: other", kvo::log::error};

// A guard on a clock the test turns, whose sums land in a capture.
struct Guarded {
    vexa::test::LogCapture log;
    LogFloodGuard::Clock::time_point now = LogFloodGuard::Clock::time_point{} + 1h;
    LogFloodGuard guard;

    // Members are built in declaration order, so log and now exist before guard, which reads the
    // time through the lambda and so follows every change to now.
    explicit Guarded(LogFloodLimits limits = {}) : guard(limits, [this] { return now; }) {}

    // Returns how many of the events calls to admit were given a line of their own.
    int admitted(const FloodLineKind& kind, const std::string& source, int events) {
        int own = 0;
        for (int i = 0; i < events; ++i) own += guard.admit(kind, source) ? 1 : 0;
        return own;
    }
};

}  // namespace

TEST(LogFloodGuard, EachSourceAndKindGetsItsFirstLinesAndASumOfTheRest) {
    Guarded g;
    // Under the default limits five of the 100000 events get lines and the other 99995 are
    // counted.
    EXPECT_EQ(g.admitted(kKind, "uvClient=0x1", 100000), 5);
    EXPECT_EQ(g.admitted(kOther, "uvClient=0x1", 3), 3) << "another kind has its own budget";
    EXPECT_EQ(g.admitted(kKind, "uvClient=0x2", 3), 3) << "another source has its own budget";
    EXPECT_EQ(g.log.countContaining("more like this"), 0u) << "nothing due within the period";

    g.now += 6s;
    // A sweep six seconds on writes the due sum; sweeping again finds the count already taken.
    g.guard.sweep();
    EXPECT_TRUE(g.log.has("error", "Test.flood: refused  uvClient=0x1  ... and 99995 more like this in the last 6 s"))
        << g.log.text();
    EXPECT_EQ(g.log.countContaining("more like this"), 1u);
    g.guard.sweep();
    EXPECT_EQ(g.log.countContaining("more like this"), 1u) << "a count is summed up once";

    // Still flooding: no lines of its own, a sum at most once per period.
    EXPECT_EQ(g.admitted(kKind, "uvClient=0x1", 1000), 0);
    g.now += 5s;
    // One admit after 5 s is enough to write the next sum: the 1000 refused events plus this one
    // make 1001.
    EXPECT_EQ(g.admitted(kKind, "uvClient=0x1", 1), 0);
    EXPECT_TRUE(g.log.has("error", "Test.flood: refused  uvClient=0x1  ... and 1001 more like this in the last 5 s"))
        << g.log.text();
}

TEST(LogFloodGuard, NoCountIsLostWhenASourceIsForgottenOrMakesRoom) {
    Guarded g({.firstLines = 1, .sources = 2});
    EXPECT_EQ(g.admitted(kKind, "requestID=1", 4), 1);
    EXPECT_EQ(g.admitted(kKind, "requestID=2", 3), 1);
    g.guard.forget("requestID=2");
    // Forgetting a source writes its count at once; with no time passed the span still reads 1 s.
    EXPECT_TRUE(g.log.has("error", "Test.flood: refused  requestID=2  ... and 2 more like this in the last 1 s"))
        << g.log.text();
    EXPECT_EQ(g.guard.size(), 1u);

    // Full: the budget used longest ago makes room, and its count is logged.
    EXPECT_EQ(g.admitted(kKind, "requestID=3", 1), 1);
    // requestID=1 was used longest ago, so requestID=4 evicts it and its three counted events are
    // logged.
    EXPECT_EQ(g.admitted(kKind, "requestID=4", 1), 1);
    EXPECT_EQ(g.guard.size(), 2u);
    EXPECT_TRUE(g.log.has("error", "Test.flood: refused  requestID=1  ... and 3 more like this in the last 1 s"))
        << g.log.text();
}

TEST(LogFloodGuard, QuietSourcesAreForgottenAndLinesBelowTheLevelCostNothing) {
    Guarded g;
    EXPECT_EQ(g.admitted(kKind, "uvClient=0x1", 2), 2);
    // Two lines spent under the default limits come back at one a minute, so at 119 s one is still
    // missing.
    g.now += 119s;
    g.guard.sweep();
    EXPECT_EQ(g.guard.size(), 1u) << "its burst is not whole again yet: a line a minute";
    g.now += 1s;
    g.guard.sweep();
    EXPECT_EQ(g.guard.size(), 0u);

    const int previous = kvo::log::getLevel();
    kvo::log::setLevel(kvo::log::error);
    const FloodLineKind detail{"Test.flood: trace", kvo::log::info};
    // Below the level a kind is refused before any budget is made, so size stays zero.
    EXPECT_EQ(g.admitted(detail, "uvClient=0x1", 10), 0);
    EXPECT_EQ(g.guard.size(), 0u);
    kvo::log::setLevel(previous);
}

TEST(LogFloodGuard, ThreadsSharingItLoseNoCount) {
    vexa::test::LogCapture log;
    // A 1 ms period makes sums fall due nearly all the time, so sweeps race the admits over the
    // same counts.
    LogFloodGuard guard({.summaryEvery = 1ms});  // frequent sums, to race with the admits
    constexpr int kThreads = 4;
    constexpr int kEvents = 20000;
    std::atomic<int> own{0};
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        while (!done) guard.sweep();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string source = "uvClient=" + std::to_string(t % 2);
            for (int i = 0; i < kEvents; ++i) own += guard.admit(kKind, source) ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    sweeper.join();
    // Forgetting both sources writes whatever is still counted, so every refused event lands in
    // some sum.
    guard.forget("uvClient=0");
    guard.forget("uvClient=1");

    std::uint64_t summed = 0;
    const std::regex sum(R"(\.\.\. and (\d+) more like this)");
    for (const auto& line : log.lines()) {
        std::smatch found;
        if (std::regex_search(line.text, found, sum)) summed += std::stoull(found[1]);
    }
    // Five lines per source, and lines plus summed counts must make all 80000 events.
    EXPECT_EQ(own.load(), 10);
    EXPECT_EQ(summed + static_cast<std::uint64_t>(own.load()), static_cast<std::uint64_t>(kThreads * kEvents));
}
