// Node types that stand in for the track-and-classify pipelines in tests: a
// source of tracked frames and an answering classifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tc_test {

// Seconds whose microseconds do not fit in 64 bits.
inline constexpr std::int64_t kFarSeconds = 10000000000000;

// "TestTCFrames" (source) emits `count` frames (-1: until stopped), frame i
// at i/25 s (i/0 at "zeroAt", kFarSeconds/1 at "farAt"), throwing "frames
// broke" at "failAt". Each
// frame holds one track per entry of "labels", ids 1, 2, ...; its image is
// 4 rows by 4 + i columns, so a reader can tell which frame it holds.
//
// "TestTCAnswer" answers each pass with the ids written, "text" for each,
// scores 0.5, unstable flags and values 30. It ends its run at pass "endAt",
// throws "answer broke" at pass "throwAt" and sleeps "delayMs" at pass
// "delayAt"; it records the ids of each pass under its "tag".

// Frame sources opened and not yet closed.
extern std::atomic<int> framesOpen;

// The ids each pass of the answer nodes tagged `tag` received, in order.
std::vector<std::vector<std::int32_t>> answerPasses(const std::string& tag);
void resetAnswerPasses();

// True once both types are registered.
bool testNodesRegistered();

}  // namespace tc_test
