// Pipeline configurations built in code: nodes, parameters, exposed streams and their checks.
#include "kvo/engine/PipelineConfig.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/ValueText.hpp"
#include "kvo/log/log.hpp"

namespace kvo {

// Logger name used for the unused-parameter detail message in applyParameters.
static const char* const kLogger = "root";

namespace {

// A parameter name is a letter or '_' followed by letters, digits or '_'. For example, "_x1"
// passes, while "1x" and "" fail. The cast to unsigned char keeps negative char values away from
// <cctype>, where they are undefined.
bool isParameterName(std::string_view name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Text holding "${" anywhere must be exactly one whole reference. "pre${a}" fails, and so does
// "${a}${b}", whose inner name "a}${b" is not a parameter name. Text with no "${" passes
// unchanged.
void checkText(const std::string& node, const std::string& what, const std::string& text) {
    if (text.find("${") != std::string::npos && !PipelineConfig::parameterReference(text)) {
        throw Exception("node '" + node + "': " + what + " '" + text +
                        "' is not a parameter reference: a reference is the whole text \"${name}\"");
    }
}

// Checks a stream binding: the name must be non-empty, an input may not read the discard stream,
// and any "${" must form a whole reference.
void checkStream(const std::string& node, const std::string& what, const std::string& stream, bool isInput) {
    if (stream.empty()) throw Exception("node '" + node + "': " + what + " is bound to an empty stream name");
    if (isInput && stream == PipelineConfig::kDiscard) {
        throw Exception("node '" + node + "': " + what + " cannot read the discard stream \"-\"");
    }
    checkText(node, what, stream);
}

// Collects the parameter names referenced by one kind of binding, chosen by pick. Plain texts add
// nothing, and the set drops repeats and keeps names sorted.
template <class Pick>
std::set<std::string> referencedIn(const std::vector<NodeConfig>& nodes, Pick pick) {
    std::set<std::string> names;
    for (const NodeConfig& node : nodes) {
        for (const auto& [key, text] : pick(node)) {
            if (auto name = PipelineConfig::parameterReference(text)) names.insert(*name);
        }
    }
    return names;
}

// Adds a stream to an exposed list once. Exposing the same name again keeps the first capacity. A
// capacity of 0 stands for kDefaultQueueCapacity.
void exposeOnce(std::vector<PipelineConfig::ExposedStream>& list, const std::string& stream, std::size_t capacity) {
    if (stream.empty() || stream == PipelineConfig::kDiscard) throw Exception("cannot expose stream '" + stream + "'");
    const auto same = [&](const PipelineConfig::ExposedStream& s) { return s.name == stream; };
    if (std::find_if(list.begin(), list.end(), same) != list.end()) return;
    list.push_back({stream, capacity == 0 ? PipelineConfig::kDefaultQueueCapacity : capacity});
}

}  // namespace

// Returns the inner name only when the whole text is "${name}". The minimum size of 4 rules out
// "${}", which has an empty name. For example, "${rate}" gives substr(2, 7 - 3 = 4) = "rate".
std::optional<std::string> PipelineConfig::parameterReference(const std::string& text) {
    if (text.size() < 4 || !text.starts_with("${") || text.back() != '}') return std::nullopt;
    std::string name = text.substr(2, text.size() - 3);
    if (!isParameterName(name)) return std::nullopt;
    return name;
}

// Every check runs before the push, so a refused node leaves the configuration unchanged. An
// unnamed node gets "node" plus the count plus one, so a third node added unnamed becomes "node3".
// If that name is already taken, the node is refused as a duplicate.
void PipelineConfig::addNode(NodeConfig node) {
    if (node.getName().empty()) node.setName("node" + std::to_string(nodes_.size() + 1));
    const std::string& name = node.getName();
    if (!valueText::isPlainName(name)) {
        throw Exception("node name '" + name + "' may hold only letters, digits, '_', '-' and '.'");
    }
    if (nodeIndex(name)) throw Exception("two nodes are named '" + name + "'");
    if (node.getType().empty()) throw Exception("node '" + name + "' has no type");
    for (const auto& [port, stream] : node.getInputs()) checkStream(name, "input '" + port + "'", stream, true);
    for (const auto& [port, stream] : node.getOutputs()) checkStream(name, "output '" + port + "'", stream, false);
    for (const auto& [option, text] : node.getOptions()) checkText(name, "option '" + option + "'", text);
    nodes_.push_back(std::move(node));
    // If the index insert throws, the node is popped again so nodes_ and nodeByName_ stay in step.
    try {
        nodeByName_.emplace(nodes_.back().getName(), nodes_.size() - 1);
    } catch (...) {
        nodes_.pop_back();
        throw;
    }
}

std::optional<std::size_t> PipelineConfig::nodeIndex(const std::string& name) const {
    const auto it = nodeByName_.find(name);
    if (it == nodeByName_.end()) return std::nullopt;
    return it->second;
}

// Finds a node by its address, not its name. A copy of a node, or a node of another configuration,
// gives -1.
int PipelineConfig::getNodeIndex(const NodeConfig& node) const {
    // std::less orders any two pointers, also those of another configuration.
    const std::less<const NodeConfig*> before;
    const NodeConfig* first = nodes_.data();
    // The address must lie in the half-open range [first, first + size).
    if (nodes_.empty() || before(&node, first) || !before(&node, first + nodes_.size())) return -1;
    return static_cast<int>(&node - first);
}

// An index past the end is ignored. Erasing shifts every later node down by one, so the name index
// is rebuilt from scratch instead of patched.
void PipelineConfig::removeNode(std::size_t index) {
    if (index >= nodes_.size()) return;
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(index));
    nodeByName_.clear();
    for (std::size_t i = 0; i < nodes_.size(); ++i) nodeByName_.emplace(nodes_[i].getName(), i);
}

// Replaces a whole reference with its applied value only. Defaults are not consulted here, and an
// unapplied reference comes back as its "${name}" text.
std::string PipelineConfig::boundStream(const std::string& text) const {
    const auto name = parameterReference(text);
    if (!name) return text;
    const auto it = applied_.find(*name);
    return it == applied_.end() ? text : it->second;
}

// Maps each stream name, after applied parameters, to its producing node and its readers. Discard
// outputs are skipped. When two nodes write one stream, the first in node order stays the
// producer. A node reading a stream on two ports is listed twice as a consumer.
std::map<std::string, PipelineConfig::StreamInfo> PipelineConfig::getAllStreamInfo() const {
    std::map<std::string, StreamInfo> streams;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        for (const auto& [port, text] : nodes_[i].getOutputs()) {
            if (text == kDiscard) continue;
            StreamInfo& info = streams[boundStream(text)];
            if (info.producer) continue;
            info.producer = i;
            info.producerPort = port;
        }
        for (const auto& [port, text] : nodes_[i].getInputs()) streams[boundStream(text)].consumers.push_back(i);
    }
    return streams;
}

// Bakes applied values into every binding and option and prefixes each node name; for example, the
// prefix "sub." turns "decode" into "sub.decode". References that have no applied value stay as
// text.
void PipelineConfig::normalize(const std::string& prefix) {
    // Built aside, so a refused name leaves this configuration as it was.
    PipelineConfig rebuilt;
    for (const NodeConfig& node : nodes_) {
        NodeConfig out(prefix + node.getName(), node.getType());
        for (const auto& [port, text] : node.getInputs()) out.connectInput(port, boundStream(text));
        for (const auto& [port, text] : node.getOutputs()) out.connectOutput(port, boundStream(text));
        for (const auto& [option, text] : node.getOptions()) out.setOption(option, boundStream(text));
        // addNode checks each renamed node again, so a prefix that makes a name invalid throws
        // here before any member is replaced.
        rebuilt.addNode(std::move(out));
    }
    nodes_ = std::move(rebuilt.nodes_);
    nodeByName_ = std::move(rebuilt.nodeByName_);
}

// Setting a default for a name that already has one replaces it.
void PipelineConfig::setDefaultParameter(const std::string& name, const std::string& value) {
    if (!isParameterName(name)) throw Exception("malformed parameter name '" + name + "'");
    defaults_[name] = value;
}

std::set<std::string> PipelineConfig::getDeclaredInputParameters() const {
    return referencedIn(
        nodes_, [](const NodeConfig& n) -> const auto& { return n.getInputs(); });
}

std::set<std::string> PipelineConfig::getDeclaredOutputParameters() const {
    return referencedIn(
        nodes_, [](const NodeConfig& n) -> const auto& { return n.getOutputs(); });
}

std::set<std::string> PipelineConfig::getDeclaredOptionParameters() const {
    return referencedIn(
        nodes_, [](const NodeConfig& n) -> const auto& { return n.getOptions(); });
}

// The union of every referenced parameter with every parameter that has a default, including
// defaults that nothing references.
std::set<std::string> PipelineConfig::getDeclaredParameters() const {
    std::set<std::string> names = getDeclaredInputParameters();
    names.merge(getDeclaredOutputParameters());
    names.merge(getDeclaredOptionParameters());
    for (const auto& [name, value] : defaults_) names.insert(name);
    return names;
}

// Processes values in name order. Each value is checked against the kind of every registered
// option that is exactly its reference, then recorded in applied_. Node types missing from the
// registry, and options missing from a spec, are not checked here. A failed check throws before
// that value is recorded, while values earlier in the map stay applied.
void PipelineConfig::applyParameters(const std::map<std::string, std::string>& values) {
    const NodeRegistry& registry = NodeRegistry::instance();
    for (const auto& [name, value] : values) {
        const std::string reference = "${" + name + "}";
        // A name that has a default counts as used, even when no binding refers to it.
        bool used = defaults_.contains(name);
        for (const NodeConfig& node : nodes_) {
            const auto uses = [&](const auto& bindings) {
                return std::any_of(bindings.begin(), bindings.end(),
                                   [&](const auto& entry) { return entry.second == reference; });
            };
            used = used || uses(node.getInputs()) || uses(node.getOutputs()) || uses(node.getOptions());
            if (!registry.hasNode(node.getType())) continue;
            const NodeSpecification nodeSpec = registry.getNodeInfo(node.getType()).nodeSpec;
            for (const auto& [option, text] : node.getOptions()) {
                const auto meta = nodeSpec.options.find(option);
                if (text != reference || meta == nodeSpec.options.end()) continue;
                try {
                    checkOptionText(meta->second.kind, value);
                } catch (const Exception& e) {
                    throw Exception("parameter '" + name + "' for option '" + option + "' of node '" + node.getName() +
                                    "': " + e.what());
                }
            }
        }
        if (!used) KVO_LOG_DETAIL(kLogger, "PipelineConfig.applyParameters: unused parameter " << name);
        // A later call for the same name overwrites the earlier value.
        applied_[name] = value;
    }
}

// Builds a copy of the nodes with every whole reference replaced, taking the applied value first
// and the default second. A reference with neither throws, naming the node and the binding. Plain
// texts are copied unchanged.
std::vector<NodeConfig> PipelineConfig::resolveNodes() const {
    std::vector<NodeConfig> resolved;
    for (const NodeConfig& node : nodes_) {
        const auto resolve = [&](const std::string& text, const std::string& where) -> std::string {
            const auto name = parameterReference(text);
            if (!name) return text;
            if (auto it = applied_.find(*name); it != applied_.end()) return it->second;
            if (auto it = defaults_.find(*name); it != defaults_.end()) return it->second;
            throw Exception("parameter '" + *name + "' has no value (node '" + node.getName() + "', " + where + ")");
        };
        NodeConfig out(node.getName(), node.getType());
        for (const auto& [port, s] : node.getInputs()) out.connectInput(port, resolve(s, "input '" + port + "'"));
        for (const auto& [port, s] : node.getOutputs()) out.connectOutput(port, resolve(s, "output '" + port + "'"));
        for (const auto& [opt, t] : node.getOptions()) out.setOption(opt, resolve(t, "option '" + opt + "'"));
        resolved.push_back(std::move(out));
    }
    return resolved;
}

void PipelineConfig::exposeOutputStream(const std::string& stream, std::size_t capacity) {
    exposeOnce(exposedOutputs_, stream, capacity);
}

void PipelineConfig::exposeInputStream(const std::string& stream, std::size_t capacity) {
    exposeOnce(exposedInputs_, stream, capacity);
}

void PipelineConfig::addSearchPath(NodeLanguage language, const std::string& folder) {
    std::vector<std::string>& folders = searchPaths_[language];
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
}

void PipelineConfig::addSearchPaths(NodeLanguage language, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) addSearchPath(language, folder);
}

std::vector<std::string> PipelineConfig::getSearchPaths(NodeLanguage language) const {
    const auto it = searchPaths_.find(language);
    return it == searchPaths_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace kvo
