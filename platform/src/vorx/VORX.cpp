// The plug-in interface: handles, copies, refusals and the call journal.
#include "kvo/vorx/VORX.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/ValueText.hpp"
#include "kvo/log/log.hpp"
#include "vorx/quotedValue.hpp"

namespace kvo {

static const char* const kLogger = "root";

namespace {

// One live object made through the interface and owned here. The handle a caller holds is the raw
// pointer, which is also the key in State's maps.
template <class T>
struct Handle {
    std::unique_ptr<T> object;
    // Counts from 1 for each kind, in creation order. It appears in journal lines and refusals as
    // "node 2" or "config 1".
    std::size_t ordinal = 0;
    // The first call this handle refused; a faulty configuration is never registered.
    std::string fault;
};

// Every live handle, the journal and the ordinals, under one leaf lock:
// nothing else (registry, logger) is called while it is held.
struct State {
    // Guards every field below. Each public call takes it once and releases it before logging or
    // calling the registry.
    std::mutex mutex;
    std::map<const PipelineConfig*, Handle<PipelineConfig>> configs;
    std::map<const NodeConfig*, Handle<NodeConfig>> nodes;
    // Next ordinals for each kind. setJournal resets both when the journal is turned on.
    std::size_t configsMade = 0;
    std::size_t nodesMade = 0;
    bool journalOn = false;
    std::vector<std::string> journal;

    // Picks the map for T at compile time, so find, name and release serve both handle kinds.
    template <class T>
    auto& table() {
        if constexpr (std::is_same_v<T, PipelineConfig>) {
            return configs;
        } else {
            return nodes;
        }
    }
    template <class T>
    Handle<T>* find(const T* handle) {
        auto& handles = table<T>();
        const auto it = handles.find(handle);
        return it == handles.end() ? nullptr : &it->second;
    }
    // A pointer not in the map, such as one already freed, shows as "node ?" or "config ?". Null
    // shows as "null".
    template <class T>
    std::string name(const T* handle) {
        const char* kind = std::is_same_v<T, PipelineConfig> ? "config " : "node ";
        if (!handle) return "null";
        const Handle<T>* h = find(handle);
        return kind + (h ? std::to_string(h->ordinal) : std::string("?"));
    }
    // Callers build each line even when the journal is off; it is kept only while journalOn is
    // set.
    void record(std::string line) {
        if (journalOn) journal.push_back(std::move(line));
    }
};

State& state() {
    // Never destroyed: plug-ins may call in while the process exits.
    static State* s = new State();
    return *s;
}

// Renders a text as a JSON string, so a b"c becomes "a b\"c". Invalid UTF-8 is replaced instead of
// throwing. A null pointer gives a bare null, which keeps it apart from the quoted text "null".
std::string quote(const char* text) {
    if (!text) return "null";
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Callers invoke this only after the state lock is released, so the logger never runs under it. A
// throwing logger is ignored, so noexcept callers cannot terminate.
void logRefusal(const char* call, const std::string& problem) noexcept {
    try {
        KVO_LOG_ERROR(kLogger, "VORX." << call << ": " << problem);
    } catch (...) {
    }
}

// One call that changes a node or a configuration through its handle:
// journals it, refuses unknown handles and null texts, and marks the handle
// faulty when `apply` throws.
template <class T, class Apply>
void change(const char* call, T* handle, const char* a, const char* b, Apply apply) noexcept {
    std::string problem;
    try {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Recorded before any check, so refused calls appear in the journal too.
        s.record(std::string(call) + "(" + s.name(handle) + ", " + quote(a) + ", " + quote(b) + ")");
        Handle<T>* h = handle ? s.find(handle) : nullptr;
        if (!h) {
            problem = "refused " + s.name(handle) + ": not a live handle";
        } else if (!a || !b) {
            // A null text refuses this call and also marks the handle faulty. A faulty node is
            // later refused by addNodeToConfig, and a faulty configuration by registerSubpipeline.
            problem = h->fault = std::string(call) + " with a null text";
        } else {
            try {
                // apply runs under the non-recursive lock, so it must not call back into this
                // interface.
                apply(*h->object, std::string(a), std::string(b));
            } catch (const std::exception& e) {
                problem = h->fault = std::string(call) + "(" + quote(a) + ", " + quote(b) + "): " + e.what();
            }
        }
    } catch (...) {
        // Any other exception, such as a failed allocation while building the journal line, is
        // logged only as a bare failure.
        problem = "failed";
    }
    if (!problem.empty()) logRefusal(call, problem);
}

// Builds the object before taking the lock, so construction does not hold it up. Returns null and
// logs a refusal if anything throws. For example, the first newNodeConfig("Crop") after the
// journal is turned on records newNodeConfig("Crop") -> node 1.
template <class T, class... Args>
T* make(const char* call, const char* text, Args&&... args) noexcept {
    T* made = nullptr;
    try {
        State& s = state();
        auto object = std::make_unique<T>(std::forward<Args>(args)...);
        std::lock_guard lock(s.mutex);
        made = object.get();
        const std::size_t ordinal = std::is_same_v<T, PipelineConfig> ? ++s.configsMade : ++s.nodesMade;
        s.table<T>().emplace(made, Handle<T>{std::move(object), ordinal, {}});
        s.record(std::string(call) + "(" + (text ? quote(text) : "") + ") -> " + s.name(made));
    } catch (...) {
        logRefusal(call, "out of memory");
    }
    return made;
}

template <class T>
void release(const char* call, T* handle) noexcept {
    std::string problem;
    try {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.record(std::string(call) + "(" + s.name(handle) + ")");
        // erase destroys the owned object. Freeing the same pointer a second time finds nothing
        // and is refused instead of freeing twice. The journal line above was built before the
        // erase, so it still shows the ordinal.
        if (s.table<T>().erase(handle) == 0) problem = "refused " + s.name(handle) + ": not a live handle";
    } catch (...) {
        problem = "failed";
    }
    if (!problem.empty()) logRefusal(call, problem);
}

// Reads the variable on every call. Items are separated by commas, trimmed of spaces and tabs, and
// compared exactly, case included. With "Foo, Bar ,Baz", the name "Bar" matches but "bar" does
// not.
bool listedAsDisabled(std::string_view name) {
    const char* list = std::getenv(VORX::kDisabledVariable);
    if (!list) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        const std::size_t first = item.find_first_not_of(" \t");
        item = first == std::string_view::npos ? std::string_view{}
                                               : item.substr(first, item.find_last_not_of(" \t") - first + 1);
        if (item == name) return true;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
}

}  // namespace

bool VORX::checkDisabledVORXs(const char* name) noexcept {
    // Starts as true, so a null name, or any exception, answers disabled.
    bool disabled = true;
    try {
        // The environment is read before the lock is taken.
        disabled = !name || listedAsDisabled(name);
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.record("checkDisabledVORXs(" + quote(name) + ") -> " + (disabled ? "true" : "false"));
    } catch (...) {
    }
    return disabled;
}

PipelineConfig* VORX::newPipelineConfig() noexcept { return make<PipelineConfig>("newPipelineConfig", nullptr); }

NodeConfig* VORX::newNodeConfig(const char* type) noexcept {
    // A null or empty type is refused without making a handle, but the call is still journalled
    // with the result null.
    if (!type || !*type) {
        try {
            State& s = state();
            std::lock_guard lock(s.mutex);
            s.record("newNodeConfig(" + quote(type) + ") -> null");
        } catch (...) {
        }
        logRefusal("newNodeConfig", "a node needs a type");
        return nullptr;
    }
    // The NodeConfig is built from an empty text followed by the type.
    return make<NodeConfig>("newNodeConfig", type, "", type);
}

void VORX::connectInput(NodeConfig* node, const char* port, const char* stream) noexcept {
    change("connectInput", node, port, stream,
           [](NodeConfig& n, const std::string& p, const std::string& s) { n.connectInput(p, s); });
}

void VORX::connectOutput(NodeConfig* node, const char* port, const char* stream) noexcept {
    change("connectOutput", node, port, stream,
           [](NodeConfig& n, const std::string& p, const std::string& s) { n.connectOutput(p, s); });
}

// The value text passes through quotedValue, so 'a b' arrives as a b while plain values pass
// unchanged.
void VORX::setOption(NodeConfig* node, const char* option, const char* value) noexcept {
    change("setOption", node, option, value,
           [](NodeConfig& n, const std::string& o, const std::string& v) { n.setOption(o, vorx::quotedValue(v)); });
}

// Refusals are checked in this order: unknown config, unknown node, faulty node. Every refusal
// except the first marks the config faulty, so it can no longer be registered. An unknown config
// has nowhere to record a fault.
void VORX::addNodeToConfig(PipelineConfig* config, NodeConfig* node) noexcept {
    std::string problem;
    try {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.record("addNodeToConfig(" + s.name(config) + ", " + s.name(node) + ")");
        Handle<PipelineConfig>* c = config ? s.find(config) : nullptr;
        Handle<NodeConfig>* n = node ? s.find(node) : nullptr;
        if (!c) {
            problem = "refused " + s.name(config) + ": not a live handle";
        } else if (!n) {
            problem = c->fault = "refused " + s.name(node) + ": not a live handle";
        } else if (!n->fault.empty()) {
            problem = c->fault = s.name(node) + ": " + n->fault;
        } else {
            try {
                c->object->addNode(*n->object);
            } catch (const std::exception& e) {
                // A throwing addNode also marks the config faulty, naming the node.
                problem = c->fault = s.name(node) + ": " + e.what();
            }
        }
    } catch (...) {
        problem = "failed";
    }
    if (!problem.empty()) logRefusal("addNodeToConfig", problem);
}

void VORX::freeNodeConfig(NodeConfig* node) noexcept { release("freeNodeConfig", node); }

void VORX::setDefaultParameter(PipelineConfig* config, const char* name, const char* value) noexcept {
    change("setDefaultParameter", config, name, value,
           [](PipelineConfig& c, const std::string& n, const std::string& v) {
               c.setDefaultParameter(n, vorx::quotedValue(v));
           });
}

void VORX::registerSubpipeline(PipelineConfig* config, const char* name) noexcept {
    std::string problem;
    try {
        std::optional<PipelineConfig> copy;
        {
            State& s = state();
            std::lock_guard lock(s.mutex);
            s.record("registerSubpipeline(" + s.name(config) + ", " + quote(name) + ")");
            const Handle<PipelineConfig>* c = config ? s.find(config) : nullptr;
            if (!c) {
                problem = "refused " + s.name(config) + ": not a live handle";
            } else if (!c->fault.empty()) {
                problem = "the configuration is faulty: " + c->fault;
            } else {
                // The configuration is copied under the lock, so the registry is called only after
                // the lock is released. Freeing the handle later does not touch what was
                // registered.
                copy = *c->object;
            }
        }
        const std::string shown = name ? name : "(null)";
        // Each later check runs only while problem is empty. copy is set exactly when no earlier
        // problem was found, so copy-> is reached only in that case.
        if (problem.empty() && (!name || !valueText::isPlainName(name))) {
            problem = "the name " + quote(name) + " is not a plain name";
        } else if (problem.empty() && copy->empty()) {
            problem = "the configuration has no nodes";
        } else if (problem.empty() && !NodeRegistry::instance().registerSubpipeline(name, std::move(*copy))) {
            problem = "the name is taken";
        }
        // Prefixes the name, so a null name reads "(null) is not registered: ...".
        if (!problem.empty()) problem = shown + " is not registered: " + problem;
    } catch (...) {
        problem = "failed";
    }
    if (!problem.empty()) logRefusal("registerSubpipeline", problem);
}

void VORX::freePipelineConfig(PipelineConfig* config) noexcept { release("freePipelineConfig", config); }

// Turning the journal on clears it and restarts both ordinals at 1. Turning it off keeps the
// entries for journal().
void VORX::setJournal(bool on) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.journalOn = on;
    if (!on) return;
    s.journal.clear();
    s.configsMade = 0;
    s.nodesMade = 0;
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep calling
// in.
std::vector<std::string> VORX::journal() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.journal;
}

}  // namespace kvo
