// What a node sees of a pipeline: its options, its ports, and its lifecycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/engine/Variant.hpp"

namespace kvo {

// The option texts of one node, checked against its type's description
// (defaults filled in), with strict typed readers. Readers throw
// kvo::Exception naming the option.
class NodeOptions {
public:
    NodeOptions(std::string nodeName, std::map<std::string, std::string> values)
        : nodeName_(std::move(nodeName)), values_(std::move(values)) {}

    const std::string& nodeName() const { return nodeName_; }
    const std::map<std::string, std::string>& values() const { return values_; }
    bool has(const std::string& option) const { return values_.contains(option); }

    const std::string& getText(const std::string& option) const;
    std::int32_t getInt(const std::string& option) const;
    float getFloat(const std::string& option) const;
    bool getBool(const std::string& option) const;
    std::vector<std::string> getTextList(const std::string& option) const;
    std::vector<std::int32_t> getIntList(const std::string& option) const;
    std::vector<float> getFloatList(const std::string& option) const;
    std::vector<bool> getBoolList(const std::string& option) const;

private:
    template <class Parse>
    auto read(const std::string& option, Parse parse) const;

    std::string nodeName_;
    std::map<std::string, std::string> values_;
};

// The values on a node's ports during one pass, by port name. The port set is
// fixed when the pipeline is built; lookups of other names throw.
class NodePorts {
public:
    explicit NodePorts(std::vector<std::string> ports);

    const std::vector<std::string>& ports() const { return ports_; }
    // Whether the port holds a value in this pass.
    bool has(std::string_view port) const;
    // Throws kvo::Exception when the port holds no value.
    const VariantPtr& getRaw(std::string_view port) const;
    const Variant& get(std::string_view port) const { return *getRaw(port); }
    template <class T>
    const T& get(std::string_view port) const {
        return get(port).get<T>();
    }

    void setRaw(std::string_view port, VariantPtr value);
    template <class T>
    void set(std::string_view port, T&& value) {
        setRaw(port, makeVariant(std::forward<T>(value)));
    }

    void clear();

private:
    std::size_t indexOf(std::string_view port) const;

    std::vector<std::string> ports_;
    std::vector<VariantPtr> values_;
};

using NodeInputs = NodePorts;
using NodeOutputs = NodePorts;

// A node of a running pipeline: opened once before the first pass, then
// process() once per pass, then closed once. All calls but interrupt() come
// from the pipeline's engine thread.
class Node {
public:
    virtual ~Node() = default;

    // Acquires what the passes need (files, devices), on the engine thread
    // before the first pass, in graph order. Throwing fails the pipeline as a
    // throwing process() does; the node is then not closed.
    virtual void open() {}

    // One pass: read `in` (bound inputs only) and set every output of the
    // type. Returns false when the node's input has ended (a source at the
    // end of its video): the pass is dropped and the pipeline finishes.
    // Throwing fails the pipeline with the exception's text.
    virtual bool process(const NodeInputs& in, NodeOutputs& out) = 0;

    // The run has ended on its own (a source reached its end): make the
    // run's work durable, such as committing a transaction. On the engine
    // thread after the last pass, in graph order, before close(); not called
    // when the run failed or was stopped. Throwing fails the pipeline.
    virtual void finish() {}

    // Releases what open() acquired, on the engine thread after the last
    // pass, whether the run ended, failed or was stopped; in reverse graph
    // order, and only for nodes whose open() returned.
    virtual void close() noexcept {}

    // The pipeline is stopping: abandon blocking work soon. Called from any
    // thread, possibly while open() or process() runs.
    virtual void interrupt() noexcept {}

    // Bytes the node keeps between passes (a loaded table, say), for whoever
    // bounds the memory of idle pipelines. Called from any thread.
    virtual std::size_t heldBytes() const noexcept { return 0; }
};

using NodeFactory = std::function<std::unique_ptr<Node>(const NodeOptions&)>;

}  // namespace kvo
