// The engine thread of one pipeline: open, passes, close, stops, failures.
#include "kvo/engine/Pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/PipelineGraph.hpp"
#include "engine/ValueQueue.hpp"
#include "kvo/core/chargedThread.hpp"
#include "kvo/engine/NodeLibraries.hpp"
#include "kvo/log/charge.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"

namespace kvo {

static const char* const kLogger = "root";

using engine::ValueQueue;

// Locks: `stateMutex`, `chargeMutex` and each queue's own mutex. None is
// taken while another is held; nodes run with no lock held.
struct Pipeline::Impl {
    std::string name;
    engine::PipelineGraph graph;
    std::vector<std::unique_ptr<ValueQueue>> inputQueues;   // as graph.inputs
    std::vector<std::unique_ptr<ValueQueue>> outputQueues;  // as graph.outputs
    std::unordered_map<std::string, std::size_t> inputIndex;
    std::unordered_map<std::string, std::size_t> outputIndex;

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> abandonPass{false};

    std::mutex stateMutex;  // guards the four members below
    std::condition_variable stateChanged;
    bool started = false;
    bool finished = false;
    std::string failure;
    std::thread thread;

    // Whom the last input set was written for: a pipeline kept between
    // requests (identification) runs each pass for its own request's client.
    std::mutex chargeMutex;
    std::string inputCharge;

    void stop(bool fast) noexcept;
    void run() noexcept;
    void openNodes(std::size_t& opened);
    std::size_t runPasses();
    void finishNodes();
};

namespace {

// Calls into a node, naming the node in whatever it throws.
template <class Call>
auto callNode(const engine::PipelineGraph::GraphNode& node, Call call) {
    try {
        return call(*node.node);
    } catch (const std::exception& e) {
        throw Exception("node '" + node.name + "' (" + node.type + "): " + e.what());
    } catch (...) {
        throw Exception("node '" + node.name + "' (" + node.type + "): unknown failure");
    }
}

}  // namespace

void Pipeline::Impl::stop(bool fast) noexcept {
    if (fast) abandonPass = true;
    if (stopRequested.exchange(true)) return;
    for (auto& queue : outputQueues) queue->abort();
    for (auto& queue : inputQueues) queue->abort();
    for (auto& node : graph.nodes) node.node->interrupt();
    { std::lock_guard lock(stateMutex); }  // a waiter between its check and its sleep sees the flag
    stateChanged.notify_all();
}

// `opened` counts the nodes, from the first, whose open() returned. A stop
// leaves the rest unopened.
void Pipeline::Impl::openNodes(std::size_t& opened) {
    for (auto& node : graph.nodes) {
        if (stopRequested) return;
        callNode(node, [](Node& n) { n.open(); });
        ++opened;
    }
}

// One pass per frame of the sources or per set of input values; a pipeline
// with neither runs once. Returns the number of passes completed.
std::size_t Pipeline::Impl::runPasses() {
    std::vector<VariantPtr> values(graph.streams.size());
    const bool driven = !graph.inputs.empty();
    const bool repeat = driven || graph.hasSource;
    std::size_t passes = 0;
    do {
        if (stopRequested) return passes;
        for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
            if (inputQueues[i]->pop(values[graph.inputs[i].stream]) != ValueQueue::Status::Ok) return passes;
        }
        std::optional<log::ChargeScope> charged;
        if (driven) {
            std::lock_guard lock(chargeMutex);
            charged.emplace(inputCharge);
        }
        for (auto& node : graph.nodes) {
            if (abandonPass) return passes;
            for (const auto& read : node.reads) node.inputs.setRaw(read.port, values[read.stream]);
            const bool more = callNode(node, [&](Node& n) { return n.process(node.inputs, node.outputs); });
            node.inputs.clear();
            if (!more) return passes;
            for (const auto& write : node.writes) {
                if (!node.outputs.has(write.port)) {
                    throw Exception("node '" + node.name + "' (" + node.type + ") set no value on output '" +
                                    write.port + "'");
                }
                values[write.stream] = node.outputs.getRaw(write.port);
            }
            node.outputs.clear();
        }
        for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
            if (outputQueues[i]->push(values[graph.outputs[i].stream]) != ValueQueue::Status::Ok) return passes;
        }
        std::fill(values.begin(), values.end(), nullptr);
        ++passes;
    } while (repeat);
    return passes;
}

// Only a run that ended on its own is finished: after a stop the last pass
// may be missing, so its work must not be made durable.
void Pipeline::Impl::finishNodes() {
    for (auto& node : graph.nodes) {
        if (stopRequested) return;
        callNode(node, [](Node& n) { n.finish(); });
    }
}

void Pipeline::Impl::run() noexcept {
    std::string failed;
    std::size_t passes = 0;
    std::size_t opened = 0;
    try {
        openNodes(opened);
        passes = runPasses();
        finishNodes();
    } catch (const std::exception& e) {
        failed = e.what();
    } catch (...) {
        failed = "unknown failure";
    }
    // Before the queues end, so that wait() returns with every node closed.
    while (opened > 0) graph.nodes[--opened].node->close();
    try {
        if (!failed.empty() && stopRequested) {
            // Interrupted work often fails; after a stop that is no fault.
            KVO_LOG_DETAIL(kLogger, "Pipeline: " << name << " stopped: " << log::clientTextForLog(failed));
            failed.clear();
        }
        if (failed.empty()) {
            KVO_LOG_INFO(kLogger, "Pipeline: " << name << " finished after " << passes << " passes");
        } else {
            KVO_LOG_ERROR(kLogger, "Pipeline: " << name << " FAILED: " << log::clientTextForLog(failed));
        }
    } catch (...) {
    }
    for (auto* queues : {&outputQueues, &inputQueues}) {
        for (auto& queue : *queues) failed.empty() ? queue->finish() : queue->fail(failed);
    }
    {
        std::lock_guard lock(stateMutex);
        finished = true;
        failure = failed;
    }
    stateChanged.notify_all();
}

Pipeline::Pipeline(const PipelineConfig& config, bool loadNodeLibraries) : impl_(std::make_unique<Impl>()) {
    impl_->name = config.getSourcePath().empty() ? "(pipeline)" : config.getSourcePath();
    try {
        if (loadNodeLibraries) {
            for (const std::string& folder : config.getSearchPaths(NodeLanguage::Compiled)) {
                kvo::loadNodeLibraries(folder);
            }
        }
        impl_->graph = engine::buildGraph(config);
    } catch (const Exception& e) {
        throw Exception("pipeline " + impl_->name + ": " + e.what());
    }
    for (const auto& input : impl_->graph.inputs) {
        impl_->inputIndex.emplace(input.name, impl_->inputQueues.size());
        impl_->inputQueues.push_back(std::make_unique<ValueQueue>(input.capacity));
    }
    for (const auto& output : impl_->graph.outputs) {
        impl_->outputIndex.emplace(output.name, impl_->outputQueues.size());
        impl_->outputQueues.push_back(std::make_unique<ValueQueue>(output.capacity));
    }
}

Pipeline::~Pipeline() {
    impl_->stop(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

void Pipeline::start() {
    std::lock_guard lock(impl_->stateMutex);
    if (impl_->started) throw Exception("pipeline " + impl_->name + " is already started");
    if (impl_->stopRequested) return;
    try {
        // The engine thread writes for the client whose request started it.
        impl_->thread = chargedThread([impl = impl_.get()] { impl->run(); });
    } catch (const std::system_error& e) {
        throw Exception("pipeline " + impl_->name + ": cannot start its thread: " + e.what());
    }
    impl_->started = true;
    KVO_LOG_INFO(kLogger, "Pipeline.start: " << impl_->name << " with " << impl_->graph.nodes.size() << " nodes");
}

void Pipeline::gracefulStop() noexcept { impl_->stop(false); }

void Pipeline::fastStop() noexcept { impl_->stop(true); }

void Pipeline::wait() {
    {
        std::unique_lock lock(impl_->stateMutex);
        if (!impl_->started && !impl_->stopRequested) {
            throw Exception("pipeline " + impl_->name + ": wait before start");
        }
        impl_->stateChanged.wait(lock, [&] { return impl_->finished || !impl_->started; });
        if (!impl_->failure.empty()) throw Exception(impl_->failure);
    }
    if (impl_->stopRequested) return;
    for (auto& queue : impl_->outputQueues) queue->waitDrained();
}

VariantPtr Pipeline::getRawOutputObject(const std::string& name) {
    const auto it = impl_->outputIndex.find(name);
    if (it == impl_->outputIndex.end())
        throw Exception("pipeline " + impl_->name + " has no output stream '" + name + "'");
    ValueQueue& queue = *impl_->outputQueues[it->second];
    VariantPtr value;
    switch (queue.pop(value)) {
        case ValueQueue::Status::Ok: return value;
        case ValueQueue::Status::Failed: throw Exception(queue.failure());
        default: throw OutputEof("output stream '" + name + "' has ended");
    }
}

void Pipeline::writeRawInputObject(const std::string& name, VariantPtr value) {
    const auto it = impl_->inputIndex.find(name);
    if (it == impl_->inputIndex.end())
        throw Exception("pipeline " + impl_->name + " has no input stream '" + name + "'");
    if (!value) throw Exception("no value written to input stream '" + name + "'");
    ValueQueue& queue = *impl_->inputQueues[it->second];
    {
        std::lock_guard lock(impl_->chargeMutex);
        impl_->inputCharge = log::currentCharge();
    }
    switch (queue.push(std::move(value))) {
        case ValueQueue::Status::Ok: return;
        case ValueQueue::Status::Failed: throw Exception(queue.failure());
        default: throw InputEof("input stream '" + name + "' has ended");
    }
}

// The node list is fixed when the pipeline is built, so any thread may walk it.
std::size_t Pipeline::heldBytes() const noexcept {
    std::size_t bytes = 0;
    for (const auto& node : impl_->graph.nodes) bytes += node.node->heldBytes();
    return bytes;
}

std::vector<std::string> Pipeline::getOutputNames() const {
    std::vector<std::string> names;
    for (const auto& output : impl_->graph.outputs) names.push_back(output.name);
    return names;
}

std::vector<std::string> Pipeline::getInputNames() const {
    std::vector<std::string> names;
    for (const auto& input : impl_->graph.inputs) names.push_back(input.name);
    return names;
}

}  // namespace kvo
