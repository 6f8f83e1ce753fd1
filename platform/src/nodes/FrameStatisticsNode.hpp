#pragma once

#include "kvo/engine/NodeRegistry.hpp"

namespace kvo::nodes {

// "FrameStatistics": a one-line summary of the run so far, once per frame.
void registerFrameStatistics(NodeRegistry& registry);

}  // namespace kvo::nodes
