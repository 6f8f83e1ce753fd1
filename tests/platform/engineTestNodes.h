#pragma once

#include <atomic>

namespace vexa::test {

// Registers the small node types the engine tests build pipelines from
// (harmless when called again):
//  - "TestCounter": source; "value" = [i] for pass i < option "count"
//    (-1: no end); throws at pass "failAt" (-1: never).
//  - "TestAdd": "out" = "in" with option "add" added to each item.
//  - "TestFrameInfo": from "image", "size" = [rows, cols] and "mean" = [mean byte value].
//  - "TestPair": from "a" and "b" (int lists), "sum" = [a[0] + b[0]].
void registerEngineTestNodes();

// Passes run by TestCounter nodes since the process started.
extern std::atomic<int> testCounterPasses;

}  // namespace vexa::test
