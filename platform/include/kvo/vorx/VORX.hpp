// The plug-in interface: the calls a sub-pipeline plug-in builds and registers its graph with.
#pragma once

#include <string>
#include <vector>

#include "kvo/engine/NodeConfig.hpp"
#include "kvo/engine/PipelineConfig.hpp"

namespace kvo {

// The calls a plug-in library makes while it is being loaded, to register
// one sub-pipeline (docs/plugins.md). They run inside the dynamic loader's
// initialiser, on whichever thread loads the library, so none of them
// throws, loads a library, touches a file or starts a thread. Every text,
// node and configuration handed in is copied, so the plug-in may free its
// handles at once. A null text or handle, or a handle these calls did not
// make or that is already freed, is refused (logged) without being
// dereferenced; a configuration that took such a refusal is not registered.
// Thread-safe.
class VORX {
public:
    VORX() = delete;

    // The environment variable naming disabled sub-pipelines: names
    // separated by commas, blanks around them ignored.
    static constexpr const char* kDisabledVariable = "KVO_DISABLED_VORX";

    // True when `name` is listed in KVO_DISABLED_VORX (or is null): the
    // plug-in must not register it.
    static bool checkDisabledVORXs(const char* name) noexcept;

    // A new empty configuration; null only when memory runs out.
    static PipelineConfig* newPipelineConfig() noexcept;
    // A new node of that type, named after its position when added; null
    // for a null or empty type.
    static NodeConfig* newNodeConfig(const char* type) noexcept;

    // Binds a port of the node to a stream ("${name}" for a parameter, "-"
    // discards an output).
    static void connectInput(NodeConfig* node, const char* port, const char* stream) noexcept;
    static void connectOutput(NodeConfig* node, const char* port, const char* stream) noexcept;
    // `value` is in the value syntax of pipeline files: a YAML quoted scalar
    // ("\"\"", "'a b'") is stored as the text it denotes, anything else as written.
    static void setOption(NodeConfig* node, const char* option, const char* value) noexcept;

    // Adds a copy of the node; a node the configuration refuses (a malformed
    // binding, a name taken) marks the configuration as faulty.
    static void addNodeToConfig(PipelineConfig* config, NodeConfig* node) noexcept;
    static void freeNodeConfig(NodeConfig* node) noexcept;

    // The parameter's default, `value` read as for setOption.
    static void setDefaultParameter(PipelineConfig* config, const char* name, const char* value) noexcept;

    // Registers a copy of the configuration as the node type `name`. Refused
    // with an error line for a faulty or empty configuration, a name that is
    // not a plain name, or a name already registered as a node type or a
    // sub-pipeline: the first registration of a name stays.
    static void registerSubpipeline(PipelineConfig* config, const char* name) noexcept;
    static void freePipelineConfig(PipelineConfig* config) noexcept;

    // The call journal, for tests: while it is on, every call above appends
    // one line, texts JSON-quoted and handles as "config <n>" / "node <n>"
    // numbered from 1 in the order they were made since the journal was
    // switched on. Switching it on empties it. Any thread.
    static void setJournal(bool on);
    static std::vector<std::string> journal();
};

}  // namespace kvo
