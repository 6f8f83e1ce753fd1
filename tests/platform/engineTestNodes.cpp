// The small node types the engine tests build pipelines from.
#include "tests/platform/engineTestNodes.h"

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/log/charge.hpp"

namespace vexa::test {

// Counts only passes that emit a value, since the increment comes after the end and failAt checks;
// it is atomic because engine threads increment it while the test thread reads it.
std::atomic<int> testCounterPasses{0};

namespace {

using kvo::NodeInputs;
using kvo::NodeOutputs;
using kvo::NodeSpecification;
using kvo::OptionKind;
using kvo::VariantType;
using IntList = std::vector<std::int32_t>;

// A source whose n-th call to process emits [n]. For example, count 3 emits [0], [1] and [2], and
// the fourth call returns false. A negative count never ends the stream.
class Counter : public kvo::Node {
public:
    explicit Counter(const kvo::NodeOptions& o) : count_(o.getInt("count")), failAt_(o.getInt("failAt")) {}
    bool process(const NodeInputs&, NodeOutputs& out) override {
        // The end check runs before the failure check, so a failAt at or past count never throws.
        // With count 2 and failAt 2, the third call returns false first.
        if (count_ >= 0 && next_ >= count_) return false;
        // next_ is not advanced here, so calling again after the throw throws again. With the
        // default failAt of -1 this never fires, because next_ starts at 0 and only grows.
        if (next_ == failAt_) throw std::runtime_error("counter broke at " + std::to_string(next_));
        ++testCounterPasses;
        out.set("value", IntList{next_++});
        return true;
    }

private:
    const int count_;
    const int failAt_;
    int next_ = 0;
};

class Add : public kvo::Node {
public:
    explicit Add(const kvo::NodeOptions& o) : add_(o.getInt("add")) {}
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        // The input is const, so the list is copied, changed in place and moved into the output.
        IntList values = in.get<IntList>("in");
        for (auto& v : values) v += add_;
        out.set("out", std::move(values));
        return true;
    }

private:
    const int add_;
};

// The sum is a double, and std::accumulate starts from it, so the byte additions happen in double
// and cannot wrap. Each row is read through ptr(r), taking cols * channels bytes.
class FrameInfo : public kvo::Node {
public:
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const kvo::Mat& image = in.get<kvo::Mat>("image");
        double sum = 0;
        for (int r = 0; r < image.rows(); ++r) {
            const std::uint8_t* row = image.ptr(r);
            sum = std::accumulate(row, row + image.cols() * image.channels(), sum);
        }
        // The product is formed in double, so large images do not overflow int. An empty image
        // gives a count of 0 and a mean of 0. For example, a 2x2 three-channel image of all 10s
        // sums to 120 over 12 bytes, giving a mean of 10.
        const double count = static_cast<double>(image.rows()) * image.cols() * image.channels();
        out.set("size", IntList{image.rows(), image.cols()});
        out.set("mean", std::vector<float>{static_cast<float>(count > 0 ? sum / count : 0)});
        return true;
    }
};

class Pair : public kvo::Node {
public:
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        // at(0) throws std::out_of_range when either list is empty; any later items are ignored.
        out.set("sum", IntList{in.get<IntList>("a").at(0) + in.get<IntList>("b").at(0)});
        return true;
    }
};

// Waits in open() until interrupted when "blockOpen" is set, so a stop can
// arrive while the engine opens its nodes.
class Lifecycle : public kvo::Node {
public:
    explicit Lifecycle(const kvo::NodeOptions& o)
        : name_(o.nodeName()), failOpen_(o.getBool("failOpen")), blockOpen_(o.getBool("blockOpen")) {}
    void open() override {
        const std::string& charge = kvo::log::currentCharge();
        // With no charge on this thread, the event is the plain "open <name>".
        recordLifecycleEvent("open " + name_ + (charge.empty() ? "" : " for " + charge));
        // The open event is recorded before the throw, so the event log shows the attempt even
        // when it fails.
        if (failOpen_) throw std::runtime_error("cannot open " + name_);
        std::unique_lock lock(mutex_);
        // The wait returns at once without blockOpen_. Otherwise it waits for interrupted_, and
        // the predicate covers both spurious wakeups and an interrupt that arrived before the wait
        // began.
        interruptedChanged_.wait(lock, [&] { return !blockOpen_ || interrupted_; });
    }
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const std::string& charge = kvo::log::currentCharge();
        // Unlike open, process records nothing when the charge is empty.
        if (!charge.empty()) recordLifecycleEvent("process " + name_ + " for " + charge);
        out.set("out", in.get<IntList>("in"));
        return true;
    }
    void finish() override { recordLifecycleEvent("finish " + name_); }
    void close() noexcept override { recordLifecycleEvent("close " + name_); }
    // The flag is set under the lock, so a thread inside open either sees it before sleeping or
    // gets the notification. interrupted_ is never reset, so once interrupted, a later blocking
    // open returns at once.
    void interrupt() noexcept override {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        interruptedChanged_.notify_all();
    }

private:
    const std::string name_;
    const bool failOpen_;
    const bool blockOpen_;
    std::mutex mutex_;
    std::condition_variable interruptedChanged_;
    bool interrupted_ = false;
};

// Guards lifecycleEvents, which engine threads append to and the test thread drains.
std::mutex lifecycleMutex;
std::vector<std::string> lifecycleEvents;

// Every port here shares the same meta; only the type differs.
NodeSpecification::CommonMeta port(VariantType type) { return {type, true, ""}; }

// A source with no inputs. Both defaults of -1 select Counter's no-end and never-fail cases.
NodeSpecification describeCounter() {
    NodeSpecification counter;
    counter.source = true;
    counter.outputs["value"] = port(VariantType::IntList);
    counter.options["count"] = {OptionKind::Int, "-1", ""};
    counter.options["failAt"] = {OptionKind::Int, "-1", ""};
    return counter;
}

// "in" to "out", both int lists.
NodeSpecification intListFilter() {
    NodeSpecification filter;
    filter.inputs["in"] = port(VariantType::IntList);
    filter.outputs["out"] = port(VariantType::IntList);
    return filter;
}

NodeSpecification describeAdd() {
    NodeSpecification add = intListFilter();
    add.options["add"] = {OptionKind::Int, "0", ""};
    // Add never reads "labels"; it exists only so a text-list option can be set on it.
    add.options["labels"] = {OptionKind::TextList, "[]", "read by nothing; a list option for the tests"};
    return add;
}

NodeSpecification describeFrameInfo() {
    NodeSpecification info;
    info.inputs["image"] = port(VariantType::Image);
    info.outputs["size"] = port(VariantType::IntList);
    info.outputs["mean"] = port(VariantType::FloatList);
    return info;
}

NodeSpecification describePair() {
    NodeSpecification pair;
    pair.inputs["a"] = port(VariantType::IntList);
    pair.inputs["b"] = port(VariantType::IntList);
    pair.outputs["sum"] = port(VariantType::IntList);
    return pair;
}

NodeSpecification describeLifecycle() {
    NodeSpecification lifecycle = intListFilter();
    lifecycle.options["failOpen"] = {OptionKind::Bool, "false", ""};
    lifecycle.options["blockOpen"] = {OptionKind::Bool, "false", ""};
    return lifecycle;
}

// Each entry ties a type name used by the test pipelines to its description function and factory.
const kvo::NodeRegistration registrations[] = {
    {"TestCounter", describeCounter, kvo::createNode<Counter>},       {"TestAdd", describeAdd, kvo::createNode<Add>},
    {"TestFrameInfo", describeFrameInfo, kvo::createNode<FrameInfo>}, {"TestPair", describePair, kvo::createNode<Pair>},
    {"TestLifecycle", describeLifecycle, kvo::createNode<Lifecycle>},
};

}  // namespace

void recordLifecycleEvent(const std::string& event) noexcept {
    std::lock_guard lock(lifecycleMutex);
    lifecycleEvents.push_back(event);
}

std::vector<std::string> takeLifecycleEvents() {
    std::lock_guard lock(lifecycleMutex);
    // Swapping in an empty vector under the lock hands out each event exactly once. An event
    // recorded during this call lands in either this batch or the next.
    return std::exchange(lifecycleEvents, {});
}

}  // namespace vexa::test
