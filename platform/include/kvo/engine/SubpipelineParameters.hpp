// The inputs, outputs and options a sub-pipeline offers as a node type, read from its graph.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "kvo/engine/NodeSpecification.hpp"
#include "kvo/engine/PipelineConfig.hpp"

namespace kvo {

// The most nodes a pipeline may have once every sub-pipeline node is
// replaced by its graph's nodes, nested ones counted in their place.
// Nesting multiplies: sub-pipelines that each use the next twice reach a
// million nodes in twenty levels, so a file of a few lines could hold a
// process for minutes and take all its memory. Real pipelines have tens of
// nodes.
inline constexpr std::size_t kMaxExpandedNodes = 100000;

// Throws kvo::Exception saying that the node `node` of the type `type`
// (at the top of the pipeline) takes it past kMaxExpandedNodes. Any thread.
[[noreturn]] void throwTooManyExpandedNodes(const std::string& node, const std::string& type);

// A sub-pipeline's parameters by the role the graph gives them, each with
// its default; a parameter without default must be bound by the using node.
struct SubpipelineParameters {
    using Defaults = std::map<std::string, std::optional<std::string>>;
    // Read as the stream of an input port and written by no output port.
    Defaults inputs;
    // Written as the stream of an output port (it may be read inside the
    // graph too). The default "-" leaves the output unbound.
    Defaults outputs;
    // Used as an option value.
    Defaults options;
};

// The parameters of `graph` by role, with its default parameters. A default
// for a name the graph never uses makes no parameter. Never throws but
// std::bad_alloc; any thread.
SubpipelineParameters subpipelineParameters(const PipelineConfig& graph);

// `graph` seen as a node type: its input, output and option parameters as
// ports and options. A port's data type is that of the first inner port
// (in node order) bound to the parameter whose type the registry describes,
// else Text; an input without default is required. Any thread.
NodeSpecification describeSubpipeline(const PipelineConfig& graph);

}  // namespace kvo
