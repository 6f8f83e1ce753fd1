// The node type registry and the static registration node types use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kvo/engine/Node.hpp"
#include "kvo/engine/NodeSpecification.hpp"
#include "kvo/engine/PipelineConfig.hpp"

namespace kvo {

// The process-wide table of node types and registered sub-pipelines. Node
// types register themselves through a NodeRegistration while the library
// holding them loads: the built-in ones with the platform library, node
// libraries and plug-ins as they are opened. Thread-safe.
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

    // A pipeline graph usable as a node type of that name. False (and a
    // warning) when the name is taken by a node type or a sub-pipeline: the
    // first registration stays. Never throws.
    bool registerSubpipeline(const std::string& name, PipelineConfig config) noexcept;
    std::optional<PipelineConfig> findSubpipeline(const std::string& name) const;
    std::vector<std::string> getSubpipelineNames() const;

    // Ports and options of a type that tools may check and draw but the
    // engine cannot run by this name: a declarative description or a
    // sub-pipeline's interface. A later description of the same type
    // replaces the earlier one; a registered node type always wins in
    // describe(). Never throws but std::bad_alloc.
    void registerDescription(const std::string& type, NodeSpecification nodeSpec);
    // The contract of a registered node type, else the description of
    // that name; nothing for a type neither knows.
    std::optional<NodeSpecification> describe(const std::string& type) const;
    // Describes every sub-pipeline `config` uses (registered by a plug-in,
    // or a definition file on its Definition search paths), nested ones
    // first, so describe() knows their ports. A type found nowhere stays
    // unknown; a definition file that cannot be read is skipped with a
    // warning. Each type is read once per call. Throws kvo::Exception when
    // the configuration expands to more than kMaxExpandedNodes nodes (types
    // described before that stay described). Any thread.
    void registerDependenciesOf(const PipelineConfig& config);

    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;

private:
    NodeRegistry();

    // Leaf lock: nothing else is taken while it is held. It is taken while the
    // node library loader holds its own lock (libraries register as they load).
    mutable std::mutex mutex_;
    std::map<std::string, Info> nodes_;
    std::map<std::string, PipelineConfig> subpipelines_;
    std::map<std::string, NodeSpecification> descriptions_;
};

// Registers one node type when it is constructed. Meant as a static object in
// the node's own source file:
//
//     const kvo::NodeRegistration registration("Twice", describeTwice, kvo::createNode<Twice>);
//
// so the type is present once the library holding it has loaded.
class NodeRegistration {
public:
    // The type's contract: ports, options, description.
    using Describe = NodeSpecification (*)();
    using Create = std::unique_ptr<Node> (*)(const NodeOptions&);

    // Calls `describe` and registers the type with NodeRegistry::instance().
    // Never throws: a type already registered, a null argument or a throwing
    // `describe` leaves the type out (logged) and registered() false.
    NodeRegistration(const char* type, Describe describe, Create create) noexcept;

    bool registered() const noexcept { return registered_; }

    NodeRegistration(const NodeRegistration&) = delete;
    NodeRegistration& operator=(const NodeRegistration&) = delete;

private:
    bool registered_ = false;
};

// A NodeRegistration::Create for N, built from the node's options when N
// takes them. Runs while the pipeline is built, on its caller's thread;
// throws what N's constructor throws, which refuses the pipeline.
template <class N>
std::unique_ptr<Node> createNode([[maybe_unused]] const NodeOptions& options) {
    if constexpr (std::is_constructible_v<N, const NodeOptions&>) {
        return std::make_unique<N>(options);
    } else {
        return std::make_unique<N>();
    }
}

}  // namespace kvo
