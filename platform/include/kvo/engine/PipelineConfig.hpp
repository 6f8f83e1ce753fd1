// A pipeline graph as configured, before it is built.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvo/engine/NodeConfig.hpp"
#include "kvo/engine/NodeLanguage.hpp"

namespace kvo {

// A pipeline graph as configured: nodes with their bindings and options,
// default parameters, applied parameter values, exposed streams and node
// search paths. A plain value; the file format is docs/pipeline-format.md.
class PipelineConfig {
public:
    struct ExposedStream {
        std::string name;
        // Values the stream's queue holds before the writer waits.
        std::size_t capacity = 0;
    };

    // Queue capacity used when a stream is exposed with capacity 0.
    static constexpr std::size_t kDefaultQueueCapacity = 4;
    // The output stream that discards a port's values.
    static constexpr const char* kDiscard = "-";

    PipelineConfig() = default;

    // Reads a pipeline file; throws kvo::Exception naming the file and the
    // problem when it is missing, unreadable or malformed.
    // With `allowNoNodes` a file without nodes loads as an empty configuration.
    static PipelineConfig load(const std::string& path, bool allowNoNodes = false);
    // The same from a text; `origin` names it in messages. With
    // `allowNoNodes` a file without nodes (a graph being written) is an
    // empty configuration instead of an error.
    static PipelineConfig parse(const std::string& yamlText, const std::string& origin, bool allowNoNodes = false);

    // "${name}" -> "name"; nothing for any other text.
    static std::optional<std::string> parameterReference(const std::string& text);

    bool empty() const { return nodes_.empty(); }
    // The file it was loaded from; empty for a configuration built in code.
    const std::string& getSourcePath() const { return sourcePath_; }

    // Throws kvo::Exception for a duplicate or malformed name, an input bound
    // to "-", an empty stream name or a malformed parameter reference. A node
    // without a name is named after its type and position. Constant time on
    // average (the name is checked in a hash index).
    void addNode(NodeConfig node);
    const std::vector<NodeConfig>& getNodes() const { return nodes_; }
    std::vector<NodeConfig>::const_iterator begin() const { return nodes_.begin(); }
    std::vector<NodeConfig>::const_iterator end() const { return nodes_.end(); }
    // The position of the node named `name`; nothing when there is none. Constant time on average.
    std::optional<std::size_t> nodeIndex(const std::string& name) const;
    // The position of `node`, which must be an element of getNodes(); -1
    // for a node of another configuration. Constant time.
    int getNodeIndex(const NodeConfig& node) const;
    // Removes the node at `index`; references to later nodes move down.
    void removeNode(std::size_t index);

    // One stream as the configured nodes use it: which node writes it
    // (through which port) and which nodes read it, by node index.
    struct StreamInfo {
        std::optional<std::size_t> producer;
        std::string producerPort;
        std::vector<std::size_t> consumers;
    };
    // The stream a binding text names: an applied parameter's value for
    // "${name}", else the text itself.
    std::string boundStream(const std::string& text) const;
    // Every stream named by a binding (through boundStream), by name;
    // outputs bound to "-" make no stream. Consumers are in node order, a
    // node once per port that reads the stream; with two producers the
    // first one is kept.
    std::map<std::string, StreamInfo> getAllStreamInfo() const;
    // Rewrites every binding and option that references an applied
    // parameter to that value and puts `prefix` in front of every node name
    // (nothing when empty). Throws kvo::Exception when a prefixed name is
    // malformed.
    void normalize(const std::string& prefix);

    void setDefaultParameter(const std::string& name, const std::string& value);
    const std::map<std::string, std::string>& getDefaultParameters() const { return defaults_; }
    // Names used as "${name}" in input bindings, output bindings, options, anywhere.
    std::set<std::string> getDeclaredInputParameters() const;
    std::set<std::string> getDeclaredOutputParameters() const;
    std::set<std::string> getDeclaredOptionParameters() const;
    std::set<std::string> getDeclaredParameters() const;

    // Sets parameter values (later calls win). Values stay values: a value is
    // the whole binding or option text, never re-read as YAML. Where a node
    // type known to the registry reads that option as a list or a number, the
    // value is checked now and a malformed one throws kvo::Exception. Names
    // the configuration does not use are ignored.
    void applyParameters(const std::map<std::string, std::string>& values);
    const std::map<std::string, std::string>& getAppliedParameters() const { return applied_; }
    // The nodes with every "${name}" replaced by its applied value, else its
    // default; throws kvo::Exception for a parameter that has neither.
    std::vector<NodeConfig> resolveNodes() const;

    // Makes a stream readable (output) or writable (input) on the pipeline
    // built from this configuration; exposing a stream again changes nothing.
    void exposeOutputStream(const std::string& stream, std::size_t capacity);
    void exposeInputStream(const std::string& stream, std::size_t capacity);
    const std::vector<ExposedStream>& getExposedOutputs() const { return exposedOutputs_; }
    const std::vector<ExposedStream>& getExposedInputs() const { return exposedInputs_; }

    void addSearchPath(NodeLanguage language, const std::string& folder);
    void addSearchPaths(NodeLanguage language, const std::vector<std::string>& folders);
    std::vector<std::string> getSearchPaths(NodeLanguage language) const;
    const std::map<NodeLanguage, std::vector<std::string>>& getAllSearchPaths() const { return searchPaths_; }

private:
    std::string sourcePath_;
    std::vector<NodeConfig> nodes_;
    // Node name -> position in nodes_.
    std::unordered_map<std::string, std::size_t> nodeByName_;
    std::map<std::string, std::string> defaults_;
    std::map<std::string, std::string> applied_;
    std::vector<ExposedStream> exposedOutputs_;
    std::vector<ExposedStream> exposedInputs_;
    std::map<NodeLanguage, std::vector<std::string>> searchPaths_;
};

}  // namespace kvo
