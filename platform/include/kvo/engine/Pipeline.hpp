// A running pipeline: start, stop, wait, and its exposed streams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/PipelineConfig.hpp"
#include "kvo/engine/Variant.hpp"

namespace kvo {

// A running dataflow graph. One engine thread runs the nodes pass by pass
// (a pass is one frame of a source, or one set of values written to the
// exposed inputs) and puts one value per exposed output and pass on that
// output's bounded queue. Reading the outputs in any fixed order therefore
// yields the values of one pass together.
//
// Every member may be called from any thread; reads of one output and
// writes of one input are each meant for a single thread at a time.
class Pipeline {
public:
    // The output has ended: the input ended and every value was read, or the pipeline was stopped.
    class OutputEof : public Exception {
    public:
        using Exception::Exception;
    };
    // The pipeline takes no more input: it was stopped or has finished.
    class InputEof : public Exception {
    public:
        using Exception::Exception;
    };

    // Builds the graph: expands sub-pipelines, creates the nodes and checks
    // every binding and option. With `loadNodeLibraries` the compiled node
    // libraries on the configuration's search paths are loaded first.
    // Throws kvo::Exception when the configuration cannot run.
    Pipeline(const PipelineConfig& config, bool loadNodeLibraries);
    // Stops the engine (as fastStop) and joins its thread.
    virtual ~Pipeline();

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Starts the engine thread and returns. Throws kvo::Exception when
    // called twice; does nothing after a stop.
    virtual void start();

    // Both end the pipeline without waiting: no further pass starts, waiting
    // and later reads throw OutputEof and writes InputEof, values not yet
    // read are dropped. gracefulStop lets the nodes of the pass under way
    // finish; fastStop abandons that pass between two nodes. Idempotent.
    void gracefulStop() noexcept;
    void fastStop() noexcept;

    // Returns once the input has ended and every exposed output has been
    // read, or once the pipeline has been stopped; either way after the
    // nodes have been closed. Throws kvo::Exception
    // with the node's message when a node failed, and when the pipeline
    // was never started nor stopped.
    void wait();

    // The next value of an exposed output, waiting for it. Throws OutputEof
    // at the end, kvo::Exception for an unknown name or when a node failed
    // (once the values produced before the failure have been read).
    VariantPtr getRawOutputObject(const std::string& name);
    // The same, as T; a value of another type throws kvo::Exception (and is consumed).
    template <class T>
    T readOutput(const std::string& name) {
        return getRawOutputObject(name)->get<T>();
    }

    // Hands one value to an exposed input, waiting while its queue is full.
    // Throws InputEof once the pipeline has ended, kvo::Exception for an
    // unknown name or after a node failure.
    void writeRawInputObject(const std::string& name, VariantPtr value);
    template <class T>
    void writeInput(const std::string& name, T&& value) {
        writeRawInputObject(name, makeVariant(std::forward<T>(value)));
    }

    // The bytes its nodes keep between passes (Node::heldBytes), summed.
    std::size_t heldBytes() const noexcept;

    std::vector<std::string> getOutputNames() const;
    std::vector<std::string> getInputNames() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvo
