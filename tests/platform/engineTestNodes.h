// The small node types the engine tests build pipelines from.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace vexa::test {

// Node types registered by this library as it loads:
//  - "TestCounter": source; "value" = [i] for pass i < option "count"
//    (-1: no end); throws at pass "failAt" (-1: never).
//  - "TestAdd": "out" = "in" with option "add" added to each item.
//  - "TestFrameInfo": from "image", "size" = [rows, cols] and "mean" = [mean byte value].
//  - "TestPair": from "a" and "b" (int lists), "sum" = [a[0] + b[0]].
//  - "TestLifecycle": "out" = "in"; records "open <name>", "finish <name>" and
//    "close <name>", and when its thread's log lines are charged, "open <name>
//    for <charge>" instead and "process <name> for <charge>" each pass;
//    its open throws with option "failOpen", and waits for a stop with
//    "blockOpen".

// Passes run by TestCounter nodes since the process started.
extern std::atomic<int> testCounterPasses;

// Thread-safe; called from engine threads.
void recordLifecycleEvent(const std::string& event) noexcept;
// The events recorded since the last call, oldest first.
std::vector<std::string> takeLifecycleEvents();

}  // namespace vexa::test
