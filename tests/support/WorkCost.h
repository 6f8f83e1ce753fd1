// What work costs in processor time, for tests that show how a cost grows with its size.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace vexa::test {

// Processor seconds (user and system) spent so far by this process and by
// the child processes it has waited for.
inline double processorSeconds() {
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

// How many times as much processor time `large()` takes as `small()`: the
// least of `runs` runs each, taken in turn. Processor time leaves out the
// time other programs held the cores, and the least run is the one least
// disturbed by what remains, so the ratio of two sizes measured together
// holds on a slow or busy machine, where either figure alone would not.
template <class Small, class Large>
double costRatio(Small&& small, Large&& large, int runs = 3) {
    // Freed memory stays with the process (the sanitizers' allocators keep it
    // anyway), so the larger size does not alone pay for fresh pages each run.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    double leastSmall = std::numeric_limits<double>::max();
    double leastLarge = std::numeric_limits<double>::max();
    for (int run = 0; run < runs; ++run) {
        double start = processorSeconds();
        small();
        leastSmall = std::min(leastSmall, processorSeconds() - start);
        start = processorSeconds();
        large();
        leastLarge = std::min(leastLarge, processorSeconds() - start);
    }
    // A small run too quick to register counts as a millisecond.
    const double ratio = leastLarge / std::max(leastSmall, 1e-3);
    // In the test's XML report (--gtest_output=xml), for a look at the margins.
    ::testing::Test::RecordProperty("costSmallSeconds", std::to_string(leastSmall));
    ::testing::Test::RecordProperty("costLargeSeconds", std::to_string(leastLarge));
    ::testing::Test::RecordProperty("costRatio", std::to_string(ratio));
    return ratio;
}

}  // namespace vexa::test
