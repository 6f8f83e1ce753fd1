// Resolving parameters and expanding sub-pipelines, registered or found on disk.
#include "engine/expandSubpipelines.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/SubpipelineParameters.hpp"
#include "kvo/engine/ValueText.hpp"

namespace kvo::engine {

namespace {

// Checked before a sub-pipeline is entered: with 16 types already on the stack, a 17th nested
// sub-pipeline throws.
constexpr std::size_t kMaxDepth = 16;

// Walks nodes depth first. Registered nodes go to out_, sub-pipeline nodes are replaced by their
// bound inner nodes, and unknown types are collected. Call expand for every top-level node, then
// result once.
class Expander {
public:
    // Only a reference is kept, so the configuration must outlive the expander; its search paths
    // are read by find.
    explicit Expander(const PipelineConfig& root) : root_(root) {}

    // typeStack holds the sub-pipeline types entered on the way down to this node; it is empty for
    // a top-level node.
    void expand(const NodeConfig& node, std::vector<std::string>& typeStack) {
        // Nested calls see a non-empty stack, so the top-level node is the one named when the node
        // limit is hit.
        if (typeStack.empty()) top_ = {node.getName(), node.getType()};
        const NodeRegistry& registry = NodeRegistry::instance();
        // A registered node type is taken before any sub-pipeline of the same name.
        if (registry.hasNode(node.getType())) {
            // Checked as the nodes come, so a nesting that multiplies stops at the limit, not at its end.
            if (out_.size() >= kMaxExpandedNodes) throwTooManyExpandedNodes(top_.first, top_.second);
            out_.push_back(node);
            return;
        }
        const PipelineConfig* definition = find(node.getType());
        if (!definition) {
            // Collected rather than thrown, so one error names every type a graph lacks.
            unknown_.try_emplace(node.getType(), node.getName());
            // The order list grows only when try_emplace added a new type, so each type is listed
            // once, in the order first met.
            if (unknownOrder_.size() < unknown_.size()) unknownOrder_.push_back(node.getType());
            return;
        }
        // Catches direct and indirect self-containment: for A containing B containing A, the stack
        // is [A, B] when A is met again.
        if (std::find(typeStack.begin(), typeStack.end(), node.getType()) != typeStack.end()) {
            throw Exception("node '" + node.getName() + "': sub-pipeline '" + node.getType() + "' contains itself");
        }
        if (typeStack.size() >= kMaxDepth) {
            throw Exception("node '" + node.getName() + "': sub-pipelines are nested more than " +
                            std::to_string(kMaxDepth) + " levels deep");
        }
        // Popped after the inner nodes, so sibling uses of one sub-pipeline are not taken for a
        // cycle.
        typeStack.push_back(node.getType());
        // The inner nodes are expanded again because they may themselves be sub-pipelines.
        for (const NodeConfig& inner : bind(node, *definition)) expand(inner, typeStack);
        typeStack.pop_back();
    }

    // Throws kvo::Exception naming every unknown type with the first node of that type.
    std::vector<NodeConfig> result() {
        // One unknown type gives a single-node message; several give a count and a list, e.g. "2
        // unknown node types: 'X' (node 'a'), 'Y' (node 'b')".
        if (unknownOrder_.size() == 1) {
            const std::string& type = unknownOrder_.front();
            throw Exception("node '" + unknown_.at(type) + "': unknown node type '" + type + "'");
        }
        if (!unknownOrder_.empty()) {
            std::string list;
            for (const std::string& type : unknownOrder_) {
                list += (list.empty() ? "'" : ", '") + type + "' (node '" + unknown_.at(type) + "')";
            }
            throw Exception(std::to_string(unknownOrder_.size()) + " unknown node types: " + list);
        }
        // The collected nodes are moved out, so this is called once, after every expand.
        return std::move(out_);
    }

private:
    // The sub-pipeline's nodes, bound to the using node's ports and options.
    static std::vector<NodeConfig> bind(const NodeConfig& outer, const PipelineConfig& sub) {
        // Inner node names and unbound inner streams are prefixed with the using node's name.
        const std::string& prefix = outer.getName();
        const SubpipelineParameters offered = subpipelineParameters(sub);
        // Pairs each binding map of the using node with the parameters offered in that role, and
        // names the role for messages.
        const struct Role {
            const std::map<std::string, std::string>& bindings;
            const SubpipelineParameters::Defaults& parameters;
            const char* name;
        } roles[] = {{outer.getInputs(), offered.inputs, "an input"},
                     {outer.getOutputs(), offered.outputs, "an output"},
                     {outer.getOptions(), offered.options, "an option"}};
        // One map for all three roles, so a name bound in two roles is caught as a double binding.
        std::map<std::string, std::string> values;
        for (const Role& role : roles) {
            for (const auto& [name, value] : role.bindings) {
                // Before throwing, the other roles are searched so the message can say, e.g., that
                // 'gain' is taken as an option, not as an input.
                if (!role.parameters.contains(name)) {
                    // Captured through a reference: clang before 16 cannot capture a structured binding.
                    const std::string& wanted = name;
                    const auto other = std::find_if(std::begin(roles), std::end(roles),
                                                    [&](const Role& r) { return r.parameters.contains(wanted); });
                    throw Exception("node '" + prefix + "': sub-pipeline '" + outer.getType() +
                                    (other == std::end(roles)
                                         ? "' has no parameter '" + name + "' (bound as " + role.name + ")"
                                         : "' takes '" + name + "' as " + other->name + ", not as " + role.name));
                }
                if (!values.emplace(name, value).second) {
                    throw Exception("node '" + prefix + "': parameter '" + name + "' is bound twice");
                }
            }
        }
        // An output left to "-" that the graph also reads still needs a stream inside: one of this use's own.
        const std::set<std::string> readInside = sub.getDeclaredInputParameters();
        // The effective value is the binding if present, else the sub-pipeline's fallback. For
        // node "cam" leaving output "frames" to "-" while an inner node reads $frames, the value
        // becomes "cam/$frames".
        for (const auto& [name, fallback] : offered.outputs) {
            const auto bound = values.find(name);
            const bool discarded = bound != values.end() ? bound->second == PipelineConfig::kDiscard
                                                         : fallback == PipelineConfig::kDiscard;
            if (discarded && readInside.contains(name)) values[name] = prefix + "/$" + name;
        }

        // Resolves one text of an inner node. Plain text stays as it is for options, and is
        // prefixed for streams unless it is "-". A parameter reference takes its bound value, then
        // the sub-pipeline's default, and otherwise throws, naming the inner node and the port or
        // option.
        const auto value = [&](const std::string& text, const NodeConfig& inner, const std::string& where,
                               bool isStream) -> std::string {
            const auto name = PipelineConfig::parameterReference(text);
            if (!name) {
                if (!isStream || text == PipelineConfig::kDiscard) return text;
                // Inner stream "x" in a use named "cam" becomes "cam/x".
                return prefix + "/" + text;
            }
            // Bound values name the using side's streams, so they are returned unprefixed.
            if (auto it = values.find(*name); it != values.end()) return it->second;
            const auto& defaults = sub.getDefaultParameters();
            if (auto it = defaults.find(*name); it != defaults.end()) return it->second;
            throw Exception("node '" + prefix + "': sub-pipeline '" + outer.getType() + "' needs parameter '" + *name +
                            "' (node '" + inner.getName() + "', " + where + ")");
        };

        std::vector<NodeConfig> nodes;
        for (const NodeConfig& inner : sub.getNodes()) {
            // Node "det" inside a use named "cam" becomes "cam/det".
            NodeConfig bound(prefix + "/" + inner.getName(), inner.getType());
            for (const auto& [port, s] : inner.getInputs()) {
                bound.connectInput(port, value(s, inner, "input '" + port + "'", true));
            }
            for (const auto& [port, s] : inner.getOutputs()) {
                bound.connectOutput(port, value(s, inner, "output '" + port + "'", true));
            }
            for (const auto& [option, t] : inner.getOptions()) {
                bound.setOption(option, value(t, inner, "option '" + option + "'", false));
            }
            nodes.push_back(std::move(bound));
        }
        return nodes;
    }

    // Looked up in the cache, then among registered sub-pipelines, then as "<type>.yaml" in each
    // search folder, the first folder holding it winning. Map nodes do not move, so returned
    // pointers stay valid; an unknown type is not cached and is searched again on each use.
    const PipelineConfig* find(const std::string& type) {
        if (auto it = cache_.find(type); it != cache_.end()) return &it->second;
        if (auto registered = NodeRegistry::instance().findSubpipeline(type)) {
            return &cache_.emplace(type, std::move(*registered)).first->second;
        }
        // Only plain names map onto files, so a type cannot reach outside the folders.
        const bool plain = valueText::isPlainName(type) && type[0] != '.';
        if (!plain) return nullptr;
        for (const std::string& folder : root_.getSearchPaths(NodeLanguage::Definition)) {
            const std::filesystem::path file = std::filesystem::path(folder) / (type + ".yaml");
            // The error_code overload makes a folder that cannot be read count as not found
            // instead of throwing.
            std::error_code ec;
            if (std::filesystem::is_regular_file(file, ec)) {
                // A file that fails to load throws out of the whole expansion.
                return &cache_.emplace(type, PipelineConfig::load(file.string())).first->second;
            }
        }
        return nullptr;
    }

    const PipelineConfig& root_;
    std::map<std::string, PipelineConfig> cache_;
    // The flat result, in depth-first order of the configuration.
    std::vector<NodeConfig> out_;
    // Name and type of the top-level node being expanded.
    std::pair<std::string, std::string> top_;
    // Unknown type -> the first node of that type; the types in the order met.
    std::map<std::string, std::string> unknown_;
    std::vector<std::string> unknownOrder_;
};

}  // namespace

// Each call uses a fresh expander and stack, so nothing carries over between configurations.
std::vector<NodeConfig> expandSubpipelines(const PipelineConfig& config) {
    Expander expander(config);
    std::vector<std::string> typeStack;
    // Top-level nodes are expanded in configuration order, which fixes the order of the output.
    for (const NodeConfig& node : config.resolveNodes()) expander.expand(node, typeStack);
    return expander.result();
}

}  // namespace kvo::engine
