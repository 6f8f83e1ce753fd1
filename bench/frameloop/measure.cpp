// Wall-clock and processor time of one measured run.
#include "bench/frameloop/measure.hpp"

#include <algorithm>

namespace vexa::bench {

// Round 0 copies each run whole, frames included; later rounds only lower the two times, so frames
// stay those of the first round. With rounds of 0 or less, every Run stays all zero.
std::vector<Run> fastestOfRounds(int rounds, const std::vector<std::function<Run()>>& kinds) {
    std::vector<Run> best(kinds.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const Run run = kinds[k]();
            if (round == 0) {
                best[k] = run;
                continue;
            }
            best[k].wallSeconds = std::min(best[k].wallSeconds, run.wallSeconds);
            best[k].cpuSeconds = std::min(best[k].cpuSeconds, run.cpuSeconds);
        }
    }
    return best;
}

}  // namespace vexa::bench
