// Type descriptions for tools: declarative node types and sub-pipeline interfaces.
#include <filesystem>
#include <map>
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

// One pass over a configuration's sub-pipeline types.
struct Walk {
    // Types being described, outermost first: a type met again inside itself is a cycle.
    std::set<std::string> visiting;
    // Types already described, with the nodes each expands to: every type is
    // read and described once, however often it is used.
    std::map<std::string, std::size_t> expanded;
};

std::size_t describeDependencies(NodeRegistry& registry, const PipelineConfig& config, Walk& walk,
                                 const NodeConfig* top);

// The nodes one node of `type` in `config` expands to; a sub-pipeline type
// is described when first met. A registered, unknown or cyclic type counts one.
std::size_t nodesOf(NodeRegistry& registry, const PipelineConfig& config, const std::string& type, Walk& walk,
                    const NodeConfig& top) {
    if (const auto it = walk.expanded.find(type); it != walk.expanded.end()) return it->second;
    if (walk.visiting.contains(type)) return 1;
    std::optional<PipelineConfig> graph;
    if (!registry.hasNode(type)) graph = findGraph(registry, config, type);
    std::size_t size = 1;
    if (graph) {
        // Nested definition files are found on the using configuration's paths.
        for (const auto& [language, folders] : config.getAllSearchPaths()) graph->addSearchPaths(language, folders);
        walk.visiting.insert(type);
        size = describeDependencies(registry, *graph, walk, &top);
        registry.registerDescription(type, describeSubpipeline(*graph));
        walk.visiting.erase(type);
    }
    walk.expanded.emplace(type, size);
    return size;
}

// Describes the types `config` uses and returns the nodes it expands to.
// `top` is the top-level node being walked (none while walking the top
// level), named in the error past kMaxExpandedNodes.
std::size_t describeDependencies(NodeRegistry& registry, const PipelineConfig& config, Walk& walk,
                                 const NodeConfig* top) {
    std::size_t total = 0;
    for (const NodeConfig& node : config) {
        const NodeConfig& outer = top ? *top : node;
        total += nodesOf(registry, config, node.getType(), walk, outer);
        if (total > kMaxExpandedNodes) throwTooManyExpandedNodes(outer.getName(), outer.getType());
    }
    return total;
}

}  // namespace

void NodeRegistry::registerDependenciesOf(const PipelineConfig& config) {
    Walk walk;
    describeDependencies(*this, config, walk, nullptr);
}

}  // namespace kvo
