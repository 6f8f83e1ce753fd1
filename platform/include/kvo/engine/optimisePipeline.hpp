// Rewriting a pipeline configuration into a smaller one that computes the same.
#pragma once

#include <map>
#include <string>

#include "kvo/engine/PipelineConfig.hpp"

namespace kvo {

// True when node `index` writes at least one stream while no other node
// reads any of them and none is exposed as an output. Never throws but
// std::bad_alloc.
bool writesOnlyUnreadStreams(const PipelineConfig& config, std::size_t index);
// The same with `streams` = config.getAllStreamInfo(), for callers that ask
// for every node: constant work per output port.
bool writesOnlyUnreadStreams(const PipelineConfig& config, std::size_t index,
                             const std::map<std::string, PipelineConfig::StreamInfo>& streams);

// Removes, until none is left, every node that writes at least one stream
// while none of its streams is read by another node or exposed as an
// output: its work reaches nobody. Nodes without outputs (sinks) stay.
// Deterministic; keeps the order of the remaining nodes. Returns the number
// of nodes removed. Never throws but std::bad_alloc.
std::size_t optimisePipeline(PipelineConfig& config);

}  // namespace kvo
