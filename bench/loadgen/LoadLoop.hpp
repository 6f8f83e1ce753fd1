// One client thread's share of the timed run, on a libuv loop of its own.
#pragma once

#include <chrono>
#include <latch>
#include <memory>
#include <vector>

#include "bench/loadgen/Exchange.hpp"
#include "bench/loadgen/blockingSetup.hpp"
#include "bench/loadgen/runCounts.hpp"

namespace vexa::load {

// A connected socket whose first exchange is done, ready for timed requests.
struct PreparedConnection {
    int number = 0;  // for problem texts
    Socket socket;
    std::unique_ptr<Exchange> exchange;
};

// How long answers still in flight when the run ends may take before they count as errors.
inline constexpr std::chrono::milliseconds kDrainTimeout{5000};

// Thread body; never throws. Takes the connections into a loop of its own,
// counts `ready` down, waits for `go`, then keeps one request in flight on
// each connection until clock.end() (read only after `go`), counting round
// trips completed before it into `tally`; then waits up to kDrainTimeout for
// the answers in flight and closes every connection.
void runLoadLoop(std::vector<PreparedConnection> connections, std::latch& ready, std::latch& go, const RunClock& clock,
                 Tally& tally);

}  // namespace vexa::load
