// How many event loops serve the connections.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Loops for the "ConnectionThreads" setting on a host with `cores` processors
// (0 when unknown). A positive setting is taken as it stands, up to 64. 0
// gives one loop per four cores, at least 1 and at most 4: past that the
// workers, the log writer and the pipelines need the cores more. Pure.
inline std::size_t connectionLoopCount(std::int32_t configured, unsigned cores) {
    constexpr std::size_t kMaxLoops = 64;
    constexpr std::size_t kMaxAutomaticLoops = 4;
    if (configured > 0) return std::min(static_cast<std::size_t>(configured), kMaxLoops);
    return std::clamp<std::size_t>(cores / 4, 1, kMaxAutomaticLoops);
}
