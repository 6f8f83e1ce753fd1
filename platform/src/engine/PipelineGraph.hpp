// A pipeline configuration built into runnable nodes and numbered streams.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kvo/engine/Node.hpp"
#include "kvo/engine/PipelineConfig.hpp"

namespace kvo::engine {

// A pipeline ready to run: node objects in an order where every stream is
// produced before it is read, and the streams numbered.
struct PipelineGraph {
    struct Binding {
        std::string port;
        std::size_t stream;
    };
    struct GraphNode {
        std::string name;
        std::string type;
        std::unique_ptr<Node> node;
        NodeInputs inputs;
        NodeOutputs outputs;
        std::vector<Binding> reads;
        std::vector<Binding> writes;  // discarded ports are left out
    };
    struct Exposed {
        std::string name;
        std::size_t stream;
        std::size_t capacity;
    };

    std::vector<GraphNode> nodes;
    std::vector<std::string> streams;
    std::vector<Exposed> inputs;
    std::vector<Exposed> outputs;
    bool hasSource = false;
};

// Expands sub-pipelines, creates the nodes and checks the graph. Throws
// kvo::Exception, naming the node or stream, for unknown types, ports or
// options, malformed option values, a stream read without a producer or
// written twice, an exposed stream nothing produces, cycles, and more than
// kMaxExpandedNodes nodes. Time and memory grow linearly with the nodes (a
// log factor for the order).
PipelineGraph buildGraph(const PipelineConfig& config);

}  // namespace kvo::engine
