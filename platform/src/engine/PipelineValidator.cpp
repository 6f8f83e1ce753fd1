// The checks of PipelineValidator and its report.
#include "kvo/engine/PipelineValidator.hpp"

#include <algorithm>
#include <set>

#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/optimisePipeline.hpp"

namespace kvo {

// Every kind not listed here counts as an error through the default branch, so validate() returns
// false once one is reported. The four listed kinds are only warnings and leave the result true.
bool isError(DiagnosticKind kind) {
    switch (kind) {
        case DiagnosticKind::NoNodes:
        case DiagnosticKind::UnusedOutputs:
        case DiagnosticKind::UnusedDefaultParameter:
        case DiagnosticKind::ExposedInputUnread: return false;
        default: return true;
    }
}

namespace {

// A linear scan by name: true when any exposed stream has this name, and false for an empty list.
bool isExposed(const std::vector<PipelineConfig::ExposedStream>& list, const std::string& stream) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.name == stream; });
}

// The nodes that reach themselves along `readers`: members of a strongly
// connected component with more than one node, and nodes that read
// themselves. Tarjan's algorithm, iterative, so a long chain cannot
// exhaust the stack; linear in nodes and edges.
std::vector<bool> onCycles(const std::vector<std::set<std::size_t>>& readers) {
    // No discovery index can reach this value, because `visited` stays below `count`. It can
    // therefore mark a node not yet entered.
    constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
    const std::size_t count = readers.size();
    // order[n] is the index at which n was first entered. low[n] is the smallest such index
    // reachable from n through nodes still on the stack.
    std::vector<std::size_t> order(count, kUnseen);
    std::vector<std::size_t> low(count, 0);
    std::vector<bool> onStack(count, false);
    std::vector<bool> cyclic(count, false);
    std::vector<std::size_t> stack;
    // The depth-first path: each node with the next of its readers to visit.
    std::vector<std::pair<std::size_t, std::set<std::size_t>::const_iterator>> path;
    std::size_t visited = 0;
    // Gives the node its discovery index and pushes it on both stacks, starting at its first
    // reader. The iterators stay valid because `readers` is never changed here.
    const auto enter = [&](std::size_t node) {
        order[node] = low[node] = visited++;
        stack.push_back(node);
        onStack[node] = true;
        path.emplace_back(node, readers[node].begin());
    };
    // Each root not reached from an earlier root starts a new search, so every node is entered
    // exactly once.
    for (std::size_t root = 0; root < count; ++root) {
        if (order[root] != kUnseen) continue;
        enter(root);
        while (!path.empty()) {
            const std::size_t node = path.back().first;
            auto& next = path.back().second;
            // One reader is taken per turn of the loop, so the search can later resume this node
            // exactly where it stopped.
            if (next != readers[node].end()) {
                const std::size_t reader = *next++;
                // An unseen reader is descended into. A reader still on the stack belongs to the
                // current component and lowers `low`. A reader whose component is already closed
                // is ignored, because it cannot share a component with `node`.
                if (order[reader] == kUnseen) {
                    enter(reader);
                } else if (onStack[reader]) {
                    low[node] = std::min(low[node], order[reader]);
                }
                continue;
            }
            // All readers are done. When no path led back above `node`, it is the first-entered
            // node of a component, and the component still sits on the stack.
            if (low[node] == order[node]) {
                // The component is the top of the stack down to `node`: found from the top, in its own size.
                const auto first = std::find(stack.rbegin(), stack.rend(), node).base() - 1;
                // Example: with a stack of [3, 5, 7] and node 5, the component is {5, 7}, so both
                // are cyclic. A lone node is cyclic only when it reads its own stream.
                const bool several = stack.end() - first > 1;
                for (auto it = first; it != stack.end(); ++it) {
                    onStack[*it] = false;
                    cyclic[*it] = several || readers[*it].contains(*it);
                }
                stack.erase(first, stack.end());
            }
            // Returning to the parent passes the child's `low` up to it, as the recursive form of
            // Tarjan's algorithm does after a call.
            path.pop_back();
            if (!path.empty()) low[path.back().first] = std::min(low[path.back().first], low[node]);
        }
    }
    return cyclic;
}

}  // namespace

// The kind is stored as its integer value, and the error flag comes from isError().
void PipelineValidator::add(DiagnosticKind kind, const std::string& node, const std::string& port,
                            const std::string& message) {
    diagnostics_.push_back({static_cast<int>(kind), node, port, isError(kind), message});
}

// Diagnostics from an earlier call are cleared first, so calling validate() again does not pile
// them up. The checks run in a fixed order, and print() lists their diagnostics in that order.
bool PipelineValidator::validate() {
    diagnostics_.clear();
    // An empty pipeline is only warned about; the node loop simply does not run.
    if (config_.empty()) add(DiagnosticKind::NoNodes, "", "", "the pipeline has no nodes");
    for (std::size_t i = 0; i < config_.getNodes().size(); ++i) checkNode(i);
    checkStreams();
    checkCycles();
    // A parameter counts as used when any node refers to it as an input, an output or an option.
    // merge() leaves names already present in the temporary set behind, and that set is discarded.
    const std::set<std::string> used = [&] {
        std::set<std::string> names = config_.getDeclaredInputParameters();
        names.merge(config_.getDeclaredOutputParameters());
        names.merge(config_.getDeclaredOptionParameters());
        return names;
    }();
    for (const auto& [name, value] : config_.getDefaultParameters()) {
        if (!used.contains(name)) {
            add(DiagnosticKind::UnusedDefaultParameter, "", "", "parameter '" + name + "' is never used");
        }
    }
    return std::none_of(diagnostics_.begin(), diagnostics_.end(), [](const auto& d) { return d.error; });
}

// An unknown type ends the checks of this node, since there is no specification to compare its
// ports and options with.
void PipelineValidator::checkNode(std::size_t index) {
    const NodeConfig& node = config_.getNodes()[index];
    const std::string& name = node.getName();
    const auto nodeSpec = NodeRegistry::instance().describe(node.getType());
    if (!nodeSpec) {
        add(DiagnosticKind::UnknownNodeType, name, "", "unknown node type '" + node.getType() + "'");
        return;
    }
    for (const auto& [port, stream] : node.getInputs()) {
        if (!nodeSpec->inputs.contains(port)) {
            add(DiagnosticKind::UnknownInputPort, name, port, "type '" + node.getType() + "' has no such input");
        }
    }
    for (const auto& [port, meta] : nodeSpec->inputs) {
        if (meta.required && !node.getInputs().contains(port)) {
            add(DiagnosticKind::RequiredInputUnbound, name, port, "required input is not bound");
        }
    }
    for (const auto& [port, stream] : node.getOutputs()) {
        if (!nodeSpec->outputs.contains(port)) {
            add(DiagnosticKind::UnknownOutputPort, name, port, "type '" + node.getType() + "' has no such output");
        }
    }
    // An unknown option is reported and skipped, because it has no kind to check its text against.
    for (const auto& [option, text] : node.getOptions()) {
        const auto meta = nodeSpec->options.find(option);
        if (meta == nodeSpec->options.end()) {
            add(DiagnosticKind::UnknownOption, name, option, "type '" + node.getType() + "' has no such option");
            continue;
        }
        // When the bound text is a parameter reference, the parameter's default is checked in its
        // place. A reference without a default is not checked at all.
        std::string value = config_.boundStream(text);
        if (const auto parameter = PipelineConfig::parameterReference(value)) {
            // An unapplied parameter is checked by its default, when it has one.
            const auto it = config_.getDefaultParameters().find(*parameter);
            if (it == config_.getDefaultParameters().end()) continue;
            value = it->second;
        }
        // checkOptionText reports a malformed value by throwing, and the exception's text becomes
        // the diagnostic message.
        try {
            checkOptionText(meta->second.kind, value);
        } catch (const std::exception& e) {
            add(DiagnosticKind::BadOptionValue, name, option, e.what());
        }
    }
    // An option with no default value must be set by the node itself.
    for (const auto& [option, meta] : nodeSpec->options) {
        if (!meta.defaultValue && !node.getOptions().contains(option)) {
            add(DiagnosticKind::MissingOption, name, option, "option must be set");
        }
    }
}

void PipelineValidator::checkStreams() {
    const auto streams = config_.getAllStreamInfo();
    const auto& nodes = config_.getNodes();
    const NodeRegistry& registry = NodeRegistry::instance();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (const auto& [port, text] : nodes[i].getOutputs()) {
            // A discarded port writes no stream, so it cannot clash with another writer.
            if (text == PipelineConfig::kDiscard) continue;
            const std::string stream = config_.boundStream(text);
            const auto& info = streams.at(stream);
            // Only one writer is recorded per stream, and every other writer is reported against
            // it. Example: if nodes 0 and 2 both write "s" and 0 is recorded, node 2 gets the
            // diagnostic. The same check catches two ports of one node.
            if (info.producer != i) {
                add(DiagnosticKind::StreamWrittenTwice, nodes[i].getName(), port,
                    "stream '" + stream + "' is also written by node '" + nodes[*info.producer].getName() + "'");
            } else if (info.producerPort != port) {
                add(DiagnosticKind::StreamWrittenTwice, nodes[i].getName(), port,
                    "stream '" + stream + "' is also written by its output '" + info.producerPort + "'");
            }
        }
        if (writesOnlyUnreadStreams(config_, i, streams)) {
            add(DiagnosticKind::UnusedOutputs, nodes[i].getName(), "", "no other node reads its outputs");
        }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (const auto& [port, text] : nodes[i].getInputs()) {
            const std::string stream = config_.boundStream(text);
            const auto& info = streams.at(stream);
            const bool fromInput = isExposed(config_.getExposedInputs(), stream);
            // An input is fed either by a node or by an exposed input. A stream with neither is an
            // error.
            if (!info.producer && !fromInput) {
                add(DiagnosticKind::NoProducer, nodes[i].getName(), port, "stream '" + stream + "' has no producer");
                continue;
            }
            // A stream fed only by an exposed input has no producing port whose type could be
            // compared.
            if (!info.producer) continue;
            const auto from = registry.describe(nodes[*info.producer].getType());
            const auto to = registry.describe(nodes[i].getType());
            // Unknown types and ports were already reported by checkNode, so no type comparison is
            // made for them.
            if (!from || !to) continue;
            const auto out = from->outputs.find(info.producerPort);
            const auto in = to->inputs.find(port);
            if (out == from->outputs.end() || in == to->inputs.end() || out->second.type == in->second.type) continue;
            add(DiagnosticKind::TypeMismatch, nodes[i].getName(), port,
                std::string("reads ") + toString(out->second.type) + " from '" + stream + "' but takes " +
                    toString(in->second.type));
        }
    }
    // An exposed output missing from the stream map is treated like one with no producer.
    for (const auto& exposed : config_.getExposedOutputs()) {
        const auto it = streams.find(exposed.name);
        if (it == streams.end() || !it->second.producer) {
            add(DiagnosticKind::ExposedOutputUnproduced, "", "",
                "exposed output '" + exposed.name + "' is written by no node");
        }
    }
    for (const auto& exposed : config_.getExposedInputs()) {
        const auto it = streams.find(exposed.name);
        if (it == streams.end() || it->second.consumers.empty()) {
            add(DiagnosticKind::ExposedInputUnread, "", "", "exposed input '" + exposed.name + "' is read by no node");
        }
    }
}

// Each stream adds an edge from its producer to every consumer. A stream with no producer adds no
// edges, so it cannot close a cycle.
void PipelineValidator::checkCycles() {
    const auto streams = config_.getAllStreamInfo();
    const auto& nodes = config_.getNodes();
    // readers[i]: the nodes that read a stream node i writes.
    std::vector<std::set<std::size_t>> readers(nodes.size());
    for (const auto& [name, info] : streams) {
        if (info.producer) readers[*info.producer].insert(info.consumers.begin(), info.consumers.end());
    }
    const std::vector<bool> cyclic = onCycles(readers);
    // Every node on a cycle gets its own diagnostic, so a three-node loop produces three of them.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (cyclic[i]) add(DiagnosticKind::Cycle, nodes[i].getName(), "", "the node reads its own results in a cycle");
    }
}

// The kind is printed as its number. Example line: "  error   [3] node 'a' 'in': required input is
// not bound". Without a node, the ": " separator is left out.
void PipelineValidator::print(std::ostream& out) const {
    for (const PipelineDiagnostic& d : diagnostics_) {
        out << (d.error ? "  error   " : "  warning ") << "[" << d.kind << "] ";
        if (!d.node.empty()) out << "node '" << d.node << "'";
        if (!d.port.empty()) out << " '" << d.port << "'";
        out << (d.node.empty() ? "" : ": ") << d.message << "\n";
    }
    out.flush();
}

}  // namespace kvo
