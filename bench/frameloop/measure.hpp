// Wall-clock and processor time of one measured run.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

namespace vexa::bench {

// What one run took: its frames, wall-clock seconds and the process's
// processor seconds (every thread of it).
struct Run {
    std::int64_t frames = 0;
    double wallSeconds = 0;
    double cpuSeconds = 0;

    double framesPerSecond() const { return wallSeconds > 0 ? static_cast<double>(frames) / wallSeconds : 0; }
    double cpuMsPerFrame() const { return frames > 0 ? cpuSeconds * 1000 / static_cast<double>(frames) : 0; }
};

// Started on construction; stop() reads both clocks. Any thread.
class Stopwatch {
public:
    Stopwatch() : wall_(now(CLOCK_MONOTONIC)), cpu_(now(CLOCK_PROCESS_CPUTIME_ID)) {}
    Run stop(std::int64_t frames) const {
        return {frames, now(CLOCK_MONOTONIC) - wall_, now(CLOCK_PROCESS_CPUTIME_ID) - cpu_};
    }

private:
    static double now(clockid_t clock) {
        timespec t{};
        ::clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    double wall_;
    double cpu_;
};

// Of each kind, the least wall-clock and the least processor time over
// `rounds` rounds (either may come from another round). The kinds take
// turns within a round, so a load that comes and goes on a shared machine
// touches them alike. Throws what a run throws.
std::vector<Run> fastestOfRounds(int rounds, const std::vector<std::function<Run()>>& kinds);

}  // namespace vexa::bench
