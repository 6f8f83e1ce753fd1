// Sorting a sub-pipeline's parameters into inputs, outputs and options.
#include "kvo/engine/SubpipelineParameters.hpp"

namespace kvo {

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

}  // namespace kvo
