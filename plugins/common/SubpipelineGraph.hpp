// A sub-pipeline graph as data, and the registration procedure every plug-in runs.
#pragma once

#include <initializer_list>

#include "kvo/vorx/VORX.hpp"

namespace vexa::plugins {

// A port and its stream, or an option or parameter and its value text.
struct Binding {
    const char* name;
    const char* value;
};

// One node of the graph; each list in the order of the registration calls.
struct GraphNode {
    const char* type;
    std::initializer_list<Binding> inputs;
    std::initializer_list<Binding> outputs;
    std::initializer_list<Binding> options;
};

// A sub-pipeline: its name, its nodes in order, its default parameters in
// byte order of their names.
struct SubpipelineGraph {
    const char* name;
    std::initializer_list<GraphNode> nodes;
    std::initializer_list<Binding> defaults;
};

// Whether the names rise strictly in byte order; for static_assert on the defaults.
constexpr bool inByteOrder(std::initializer_list<Binding> bindings) {
    const Binding* previous = nullptr;
    for (const Binding& b : bindings) {
        if (previous) {
            const char* x = previous->name;
            const char* y = b.name;
            while (*x && *x == *y) ++x, ++y;
            if (static_cast<unsigned char>(*x) >= static_cast<unsigned char>(*y)) return false;
        }
        previous = &b;
    }
    return true;
}

// Registers `graph` under its name unless the engine reports it disabled.
// Looks at no result but the first and keeps nothing: the interface copies
// every handle before it is freed. Runs inside the library's static
// initialisation, on the loading thread; never throws.
inline void registerSubpipelineGraph(const SubpipelineGraph& graph) noexcept {
    using kvo::VORX;
    if (VORX::checkDisabledVORXs(graph.name)) return;
    kvo::PipelineConfig* config = VORX::newPipelineConfig();
    for (const GraphNode& n : graph.nodes) {
        kvo::NodeConfig* node = VORX::newNodeConfig(n.type);
        for (const Binding& b : n.inputs) VORX::connectInput(node, b.name, b.value);
        for (const Binding& b : n.outputs) VORX::connectOutput(node, b.name, b.value);
        for (const Binding& b : n.options) VORX::setOption(node, b.name, b.value);
        VORX::addNodeToConfig(config, node);
        VORX::freeNodeConfig(node);
    }
    for (const Binding& b : graph.defaults) VORX::setDefaultParameter(config, b.name, b.value);
    VORX::registerSubpipeline(config, graph.name);
    VORX::freePipelineConfig(config);
}

}  // namespace vexa::plugins
