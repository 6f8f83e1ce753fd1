// Resolving parameters and replacing sub-pipeline nodes by their nodes.
#pragma once

#include <vector>

#include "kvo/engine/NodeConfig.hpp"
#include "kvo/engine/PipelineConfig.hpp"

namespace kvo::engine {

// The configuration's nodes with parameters resolved and every node whose
// type is a sub-pipeline (registered, or a definition file on the
// configuration's search paths) replaced by that sub-pipeline's nodes. Inner
// nodes are named "<outer node>/<inner node>"; inner streams that no
// parameter binds become "<outer node>/<stream>", so two uses of one
// sub-pipeline never share a stream; an output the using node leaves to "-"
// while the sub-pipeline also reads it becomes "<outer node>/$<parameter>".
// Throws kvo::Exception for unknown node types (all named in one message), a
// binding the sub-pipeline does not offer in that role (an input port binds
// an input, an output port an output, an option an option), a parameter
// without value, sub-pipelines nested in a cycle, or more than
// kMaxExpandedNodes nodes in all.
std::vector<NodeConfig> expandSubpipelines(const PipelineConfig& config);

}  // namespace kvo::engine
