// Sorting a sub-pipeline's parameters into inputs, outputs and options.
#include "kvo/engine/SubpipelineParameters.hpp"

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"

namespace kvo {

// The message names the node, its type and the limit kMaxExpandedNodes.
void throwTooManyExpandedNodes(const std::string& node, const std::string& type) {
    throw Exception("node '" + node + "' of type '" + type + "' takes the pipeline past " +
                    std::to_string(kMaxExpandedNodes) + " nodes once sub-pipelines are expanded");
}

// Each declared name maps to its default text, or to nullopt when it has none. describeSubpipeline
// treats a missing default on an input as required.
SubpipelineParameters subpipelineParameters(const PipelineConfig& graph) {
    const auto& defaults = graph.getDefaultParameters();
    const auto withDefaults = [&](const std::set<std::string>& names) {
        SubpipelineParameters::Defaults out;
        for (const std::string& name : names) {
            const auto it = defaults.find(name);
            out.emplace(name, it == defaults.end() ? std::nullopt : std::optional<std::string>(it->second));
        }
        return out;
    };
    std::set<std::string> inputs = graph.getDeclaredInputParameters();
    const std::set<std::string> outputs = graph.getDeclaredOutputParameters();
    // A stream the graph writes and also reads is its output: the using node supplies no value for it.
    std::erase_if(inputs, [&](const std::string& name) { return outputs.contains(name); });
    return {withDefaults(inputs), withDefaults(outputs), withDefaults(graph.getDeclaredOptionParameters())};
}

namespace {

// The declared data type of the first inner port bound to "${name}".
VariantType portType(const PipelineConfig& graph, const std::string& name, bool output) {
    // Only a port bound to exactly "${name}" matches. A text that merely contains the reference
    // does not.
    const std::string reference = "${" + name + "}";
    for (const NodeConfig& node : graph) {
        const auto nodeSpec = NodeRegistry::instance().describe(node.getType());
        if (!nodeSpec) continue;
        const auto& bound = output ? node.getOutputs() : node.getInputs();
        const auto& declared = output ? nodeSpec->outputs : nodeSpec->inputs;
        for (const auto& [port, text] : bound) {
            const auto meta = declared.find(port);
            if (text == reference && meta != declared.end()) return meta->second.type;
        }
    }
    // When no known inner port is bound to the name, its type falls back to text.
    return VariantType::Text;
}

}  // namespace

// An input without a default becomes a required port, while outputs are never required. Options
// keep their default, so an option without one must be set by the node that uses the sub-pipeline.
NodeSpecification describeSubpipeline(const PipelineConfig& graph) {
    const SubpipelineParameters parameters = subpipelineParameters(graph);
    NodeSpecification nodeSpec;
    for (const auto& [name, fallback] : parameters.inputs) {
        nodeSpec.inputs[name] = {portType(graph, name, false), !fallback.has_value(), "sub-pipeline input"};
    }
    for (const auto& [name, fallback] : parameters.outputs) {
        nodeSpec.outputs[name] = {portType(graph, name, true), false, "sub-pipeline output"};
    }
    for (const auto& [name, fallback] : parameters.options) {
        nodeSpec.options[name] = {OptionKind::Text, fallback, "sub-pipeline option"};
    }
    nodeSpec.description = "sub-pipeline";
    return nodeSpec;
}

}  // namespace kvo
