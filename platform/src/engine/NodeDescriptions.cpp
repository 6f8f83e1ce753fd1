// Type descriptions for tools: declarative node types and sub-pipeline interfaces.
#include <filesystem>
#include <set>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/SubpipelineParameters.hpp"
#include "kvo/engine/ValueText.hpp"
#include "kvo/log/log.hpp"

namespace kvo {

static const char* const kLogger = "root";

void NodeRegistry::registerDescription(const std::string& type, NodeSpecification nodeSpec) {
    std::lock_guard lock(mutex_);
    descriptions_[type] = std::move(nodeSpec);
}

std::optional<NodeSpecification> NodeRegistry::describe(const std::string& type) const {
    std::lock_guard lock(mutex_);
    if (const auto it = nodes_.find(type); it != nodes_.end()) return it->second.nodeSpec;
    if (const auto it = descriptions_.find(type); it != descriptions_.end()) return it->second;
    return std::nullopt;
}

namespace {

// The sub-pipeline a type names for `config`: registered, else a definition file.
std::optional<PipelineConfig> findGraph(const NodeRegistry& registry, const PipelineConfig& config,
                                        const std::string& type) {
    if (auto registered = registry.findSubpipeline(type)) return registered;
    // Only plain names map onto files, so a type cannot reach outside the folders.
    if (!valueText::isPlainName(type) || type[0] == '.') return std::nullopt;
    for (const std::string& folder : config.getSearchPaths(NodeLanguage::Definition)) {
        const std::filesystem::path file = std::filesystem::path(folder) / (type + ".yaml");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        try {
            return PipelineConfig::load(file.string());
        } catch (const Exception& e) {
            KVO_LOG_WARNING(kLogger,
                            "NodeRegistry.registerDependenciesOf: skipped " << file.string() << ": " << e.what());
        }
    }
    return std::nullopt;
}

void describeDependencies(NodeRegistry& registry, const PipelineConfig& config, std::set<std::string>& visiting) {
    for (const NodeConfig& node : config) {
        const std::string& type = node.getType();
        if (registry.hasNode(type) || visiting.contains(type)) continue;
        std::optional<PipelineConfig> graph = findGraph(registry, config, type);
        if (!graph) continue;
        // Nested definition files are found on the using configuration's paths.
        for (const auto& [language, folders] : config.getAllSearchPaths()) graph->addSearchPaths(language, folders);
        visiting.insert(type);
        describeDependencies(registry, *graph, visiting);
        registry.registerDescription(type, describeSubpipeline(*graph));
        visiting.erase(type);
    }
}

}  // namespace

void NodeRegistry::registerDependenciesOf(const PipelineConfig& config) {
    std::set<std::string> visiting;
    describeDependencies(*this, config, visiting);
}

}  // namespace kvo
