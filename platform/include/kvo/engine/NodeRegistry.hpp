#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvo/engine/Node.hpp"
#include "kvo/engine/NodeSpecification.hpp"
#include "kvo/engine/PipelineConfig.hpp"

namespace kvo {

// The process-wide table of node types and registered sub-pipelines. Built-in
// node types are present from the first use; node libraries and plug-ins add
// theirs while they load. Thread-safe.
class NodeRegistry {
public:
    struct Info {
        NodeSpecification nodeSpec;
        NodeFactory factory;
    };

    static NodeRegistry& instance();

    // False (and a warning) when the type is already registered: the first
    // registration stays. Never throws, so static initialisers may call it.
    bool registerNode(const std::string& type, NodeSpecification nodeSpec, NodeFactory factory) noexcept;
    bool hasNode(const std::string& type) const;
    // Throws kvo::Exception for an unknown type.
    Info getNodeInfo(const std::string& type) const;
    std::vector<std::string> getNodeTypes() const;

    // A pipeline graph usable as a node type of that name; replaces an earlier one.
    void registerSubpipeline(const std::string& name, PipelineConfig config);
    std::optional<PipelineConfig> findSubpipeline(const std::string& name) const;

    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;

private:
    NodeRegistry();

    // Leaf lock: nothing else is taken while it is held. It is taken while the
    // node library loader holds its own lock (libraries register as they load).
    mutable std::mutex mutex_;
    std::map<std::string, Info> nodes_;
    std::map<std::string, PipelineConfig> subpipelines_;
};

}  // namespace kvo
