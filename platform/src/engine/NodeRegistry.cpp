// The process-wide node type table and static registrations into it.
#include "kvo/engine/NodeRegistry.hpp"

#include "kvo/log/log.hpp"

namespace kvo {

static const char* const kLogger = "root";

NodeRegistry& NodeRegistry::instance() {
    // Never destroyed: node libraries may still use it while the process exits.
    static NodeRegistry* registry = new NodeRegistry();
    return *registry;
}

NodeRegistry::NodeRegistry() = default;

bool NodeRegistry::registerNode(const std::string& type, NodeSpecification nodeSpec, NodeFactory factory) noexcept {
    try {
        // An empty type or a missing factory is refused without any log line.
        if (type.empty() || !factory) return false;
        bool added = false;
        {
            std::lock_guard lock(mutex_);
            // try_emplace keeps the first registration; a second one of the same type is logged
            // and returns false.
            added = nodes_.try_emplace(type, Info{std::move(nodeSpec), std::move(factory)}).second;
        }
        // Logged after the lock is released, so logging never runs while mutex_ is held.
        if (!added) KVO_LOG_WARNING(kLogger, "NodeRegistry.registerNode: " << type << " is already registered");
        return added;
    } catch (...) {
        // Any exception, such as one from allocation, becomes a refusal, so the noexcept promise
        // holds.
        return false;
    }
}

bool NodeRegistry::hasNode(const std::string& type) const {
    std::lock_guard lock(mutex_);
    return nodes_.contains(type);
}

NodeRegistry::Info NodeRegistry::getNodeInfo(const std::string& type) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(type);
    if (it == nodes_.end()) throw Exception("unknown node type '" + type + "'");
    // Returns a copy, so the caller keeps it after the lock is released and later registrations do
    // not change it.
    return it->second;
}

std::vector<std::string> NodeRegistry::getNodeTypes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> types;
    for (const auto& [type, info] : nodes_) types.push_back(type);
    return types;
}

bool NodeRegistry::registerSubpipeline(const std::string& name, PipelineConfig config) noexcept {
    try {
        bool added = false;
        {
            std::lock_guard lock(mutex_);
            // A name already taken by a node type is refused, as is a repeated sub-pipeline name;
            // in both cases the warning says it is already registered.
            added = !nodes_.contains(name) && subpipelines_.try_emplace(name, std::move(config)).second;
        }
        if (!added) KVO_LOG_WARNING(kLogger, "NodeRegistry.registerSubpipeline: " << name << " is already registered");
        return added;
    } catch (...) {
        return false;
    }
}

std::optional<PipelineConfig> NodeRegistry::findSubpipeline(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = subpipelines_.find(name);
    if (it == subpipelines_.end()) return std::nullopt;
    // A copy, which callers may change (search paths are added to it) without altering the
    // registered configuration.
    return it->second;
}

std::vector<std::string> NodeRegistry::getSubpipelineNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, config] : subpipelines_) names.push_back(name);
    return names;
}

static void logRefused(const char* type, const char* why) noexcept {
    try {
        // Logging itself may throw; swallowing that keeps the noexcept constructor from
        // terminating.
        KVO_LOG_ERROR(kLogger, "NodeRegistration: " << type << " is not registered: " << why);
    } catch (...) {
    }
}

NodeRegistration::NodeRegistration(const char* type, Describe describe, Create create) noexcept {
    if (!type || !describe || !create) {
        logRefused(type ? type : "(no type)", "a null argument");
        return;
    }
    try {
        // describe() runs only after the null checks. An exception from it or from registering
        // leaves the type unregistered and is logged.
        registered_ = NodeRegistry::instance().registerNode(type, describe(), create);
    } catch (const std::exception& e) {
        logRefused(type, e.what());
    } catch (...) {
        logRefused(type, "unknown failure");
    }
}

}  // namespace kvo
