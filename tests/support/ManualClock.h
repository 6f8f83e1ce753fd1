// A hand-driven steady clock for tests of request id lifetimes.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "server/messaging/UVClientHandler.h"

namespace vexa::test {

// Fixture that drives steadyNowNs by hand, so ages can be set exactly.
class ManualClock : public ::testing::Test {
protected:
    static constexpr int64_t kMsNs = 1000000;

    void SetUp() override {
        fakeNow = 1000 * kMsNs;
        setSteadyClockForTesting(&readClock);
    }
    void TearDown() override { setSteadyClockForTesting(nullptr); }
    static void advanceMs(int64_t ms) { fakeNow += ms * kMsNs; }

    static inline int64_t fakeNow = 0;

private:
    static int64_t readClock() { return fakeNow; }
};

}  // namespace vexa::test
