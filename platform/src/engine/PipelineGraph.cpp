// Creating the nodes, binding their streams and ordering them.
#include "engine/PipelineGraph.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <queue>

#include "engine/expandSubpipelines.hpp"
#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"

namespace kvo::engine {

namespace {

// Marks a stream fed by an exposed pipeline input instead of by a node. It is the largest size_t,
// so it cannot equal the index of any node in the list.
constexpr std::size_t kFromInput = static_cast<std::size_t>(-1);

// Returns the port names in the map's sorted order.
std::vector<std::string> keys(const std::map<std::string, NodeSpecification::CommonMeta>& ports) {
    std::vector<std::string> names;
    for (const auto& [name, meta] : ports) names.push_back(name);
    return names;
}

// Returns the full option map for one node. Each configured option must exist in the spec and pass
// its kind check. Unset options take the spec default, and an unset option without a default
// throws. For example, with spec options a (default "1") and b (no default), a configuration that
// sets only a to "2" throws for b.
std::map<std::string, std::string> checkedOptions(const NodeConfig& config, const NodeSpecification& nodeSpec,
                                                  const std::string& where) {
    std::map<std::string, std::string> values;
    for (const auto& [option, text] : config.getOptions()) {
        const auto meta = nodeSpec.options.find(option);
        if (meta == nodeSpec.options.end()) throw Exception(where + ": no option '" + option + "'");
        try {
            checkOptionText(meta->second.kind, text);
        } catch (const Exception& e) {
            throw Exception(where + ": option '" + option + "': " + e.what());
        }
        values.emplace(option, text);
    }
    for (const auto& [option, meta] : nodeSpec.options) {
        if (values.contains(option)) continue;
        if (!meta.defaultValue) throw Exception(where + ": option '" + option + "' must be set");
        values.emplace(option, *meta.defaultValue);
    }
    return values;
}

// Checks the port bindings against the spec before calling the factory. Unbound optional inputs
// and unbound outputs are allowed. The factory's exceptions get the node's prefix, and a null
// result is refused. reads and writes are left empty for buildGraph to fill.
PipelineGraph::GraphNode makeNode(const NodeConfig& config) {
    const NodeRegistry::Info info = NodeRegistry::instance().getNodeInfo(config.getType());
    const NodeSpecification& nodeSpec = info.nodeSpec;
    const std::string where = "node '" + config.getName() + "' (" + config.getType() + ")";
    for (const auto& [port, stream] : config.getInputs()) {
        if (!nodeSpec.inputs.contains(port)) throw Exception(where + ": no input port '" + port + "'");
        if (stream == PipelineConfig::kDiscard) throw Exception(where + ": input '" + port + "' cannot read \"-\"");
    }
    for (const auto& [port, meta] : nodeSpec.inputs) {
        if (meta.required && !config.getInputs().contains(port)) {
            throw Exception(where + ": input port '" + port + "' is not bound");
        }
    }
    for (const auto& [port, stream] : config.getOutputs()) {
        if (!nodeSpec.outputs.contains(port)) throw Exception(where + ": no output port '" + port + "'");
    }
    std::unique_ptr<Node> node;
    try {
        node = info.factory(NodeOptions(config.getName(), checkedOptions(config, nodeSpec, where)));
    } catch (const Exception& e) {
        throw Exception(where + ": " + e.what());
    } catch (const std::exception& e) {
        throw Exception(where + ": " + e.what());
    }
    if (!node) throw Exception(where + ": the node type made no node");
    return PipelineGraph::GraphNode{config.getName(),
                                    config.getType(),
                                    std::move(node),
                                    NodeInputs(keys(nodeSpec.inputs)),
                                    NodeOutputs(keys(nodeSpec.outputs)),
                                    {},
                                    {}};
}

// Kahn's algorithm; among ready nodes the earliest configured goes first, so
// the order is stable and follows the file where the graph allows. The ready
// nodes wait in a min-heap, so the order costs O((nodes + reads) log nodes).
std::vector<PipelineGraph::GraphNode> sorted(std::vector<PipelineGraph::GraphNode> nodes,
                                             const std::vector<std::size_t>& producer) {
    // waitsFor[i]: reads of node i whose producer is not placed yet; readers[p]: one entry per such read.
    std::vector<std::size_t> waitsFor(nodes.size(), 0);
    // For example, take nodes 0, 1 and 2, where 2 reads from 0 and 1 reads from 2. Only node 0
    // starts ready, so the order comes out as 0, 2, 1.
    std::vector<std::vector<std::size_t>> readers(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (const auto& read : nodes[i].reads) {
            // Reads of pipeline inputs wait for no node.
            if (producer[read.stream] == kFromInput) continue;
            ++waitsFor[i];
            // A node reading one producer twice gets two entries here. waitsFor counts both reads,
            // so the decrements below balance.
            readers[producer[read.stream]].push_back(i);
        }
    }
    // std::greater makes this a min-heap, so the lowest configured index is taken first.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (waitsFor[i] == 0) ready.push(i);
    }
    std::vector<bool> placed(nodes.size(), false);
    std::vector<std::size_t> order;
    while (!ready.empty()) {
        const std::size_t next = ready.top();
        ready.pop();
        placed[next] = true;
        order.push_back(next);
        for (std::size_t reader : readers[next]) {
            if (--waitsFor[reader] == 0) ready.push(reader);
        }
    }
    // Unplaced nodes are those in a cycle or waiting on one, and all of them are named.
    if (order.size() < nodes.size()) {
        std::string cycle;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!placed[i]) cycle += (cycle.empty() ? "'" : ", '") + nodes[i].name + "'";
        }
        throw Exception("the nodes " + cycle + " read each other's outputs in a cycle");
    }
    std::vector<PipelineGraph::GraphNode> out;
    // Node indices stored in reads and writes are not used after this, so moving the nodes into
    // the new order is enough.
    for (std::size_t i : order) out.push_back(std::move(nodes[i]));
    return out;
}

}  // namespace

// Gives each stream a dense id in first-seen order, exposed inputs first, and records at most one
// producer per stream. It then checks that every read has a producer and every exposed output is
// produced, and finally orders the nodes.
PipelineGraph buildGraph(const PipelineConfig& config) {
    PipelineGraph graph;
    std::map<std::string, std::size_t> ids;
    std::vector<std::optional<std::size_t>> producer;
    // Returns the existing id, or appends the name with no producer yet, so streams and producer
    // keep the same length.
    const auto streamId = [&](const std::string& name) {
        const auto [it, added] = ids.emplace(name, graph.streams.size());
        if (added) {
            graph.streams.push_back(name);
            producer.emplace_back();
        }
        return it->second;
    };
    const auto producerName = [&](std::size_t p) {
        return p == kFromInput ? std::string("the pipeline's input") : "node '" + graph.nodes[p].name + "'";
    };

    for (const auto& exposed : config.getExposedInputs()) {
        const std::size_t id = streamId(exposed.name);
        // A node that also writes an exposed input stream is refused below as a second writer.
        producer[id] = kFromInput;
        graph.inputs.push_back({exposed.name, id, exposed.capacity});
    }
    for (const NodeConfig& nodeConfig : expandSubpipelines(config)) {
        PipelineGraph::GraphNode node = makeNode(nodeConfig);
        // Set when any node's spec marks it a source; runPasses then repeats passes instead of
        // running once.
        graph.hasSource = graph.hasSource || NodeRegistry::instance().getNodeInfo(node.type).nodeSpec.source;
        for (const auto& [port, stream] : nodeConfig.getInputs()) node.reads.push_back({port, streamId(stream)});
        for (const auto& [port, stream] : nodeConfig.getOutputs()) {
            if (stream == PipelineConfig::kDiscard) continue;
            const std::size_t id = streamId(stream);
            // This node is appended only after its bindings, so its own index is not in the list yet.
            const std::size_t self = graph.nodes.size();
            // The same node writing a stream twice is reported with both of its ports.
            if (producer[id] == self) {
                const auto first = std::find_if(node.writes.begin(), node.writes.end(),
                                                [id](const PipelineGraph::Binding& w) { return w.stream == id; });
                throw Exception("stream '" + stream + "' is written twice by node '" + node.name + "' (outputs '" +
                                first->port + "' and '" + port + "')");
            }
            if (producer[id]) {
                throw Exception("stream '" + stream + "' is written by " + producerName(*producer[id]) +
                                " and by node '" + node.name + "'");
            }
            producer[id] = self;
            node.writes.push_back({port, id});
        }
        graph.nodes.push_back(std::move(node));
    }
    // Runs after all nodes are added, so a read may name a stream that a later node in the
    // configuration produces.
    for (const auto& node : graph.nodes) {
        for (const auto& read : node.reads) {
            if (!producer[read.stream]) {
                throw Exception("stream '" + graph.streams[read.stream] + "' read by node '" + node.name +
                                "' has no producer");
            }
        }
    }
    // A stream fed by an exposed input has a producer too, so it may also be exposed as an output.
    for (const auto& exposed : config.getExposedOutputs()) {
        const auto it = ids.find(exposed.name);
        if (it == ids.end() || !producer[it->second]) {
            throw Exception("exposed output stream '" + exposed.name + "' is not produced by any node");
        }
        graph.outputs.push_back({exposed.name, it->second, exposed.capacity});
    }
    std::vector<std::size_t> producers;
    // Every stream has a producer here: each one came from an exposed input, a write, or a read
    // checked above. Flattening turns that into the plain index form that sorted takes.
    for (const auto& p : producer) producers.push_back(p.value_or(kFromInput));
    graph.nodes = sorted(std::move(graph.nodes), producers);
    return graph;
}

}  // namespace kvo::engine
