// The budget of log lines that keeps a storm of events from flooding the log.
#include <gtest/gtest.h>

#include "server/logBudget.h"

using namespace std::chrono_literals;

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
    std::uint64_t counted = 0;
    for (const auto& e : events) {
        EXPECT_EQ(budget.admit(t0 + 1h + e.at), e.admitted) << e.at.count() << " ms";
        if (!e.admitted) ++counted;
    }
    EXPECT_EQ(budget.takeHeldBack(), counted);
    EXPECT_EQ(budget.takeHeldBack(), 0u);
}
