// "FrameStatistics": a one-line summary of the run so far, once per frame.
#include <chrono>
#include <iomanip>
#include <locale>
#include <sstream>

#include "kvo/engine/NodeRegistry.hpp"

namespace kvo::nodes {

namespace {

// Optional input ports, each a list with one entry per detection of its class.
const char* const kClassPorts[] = {"plates", "vehicles", "persons", "faces"};
// kClasses sizes both the per-frame counts and totals_, so index c always refers to the port
// kClassPorts[c].
constexpr std::size_t kClasses = std::size(kClassPorts);

class FrameStatisticsNode : public Node {
public:
    // Each pass counts this frame's detections per class as the length of that class's list, adds
    // them to the running totals and emits one text line. A class whose port is not connected
    // counts 0 in this frame and adds nothing to its total.
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const auto now = std::chrono::steady_clock::now();
        // frames_ is incremented after the test, so only the first call sees 0 and starts the
        // clock there; its elapsed time is therefore 0.
        if (frames_++ == 0) started_ = now;
        std::size_t current[kClasses] = {};
        for (std::size_t c = 0; c < kClasses; ++c) {
            if (!in.has(kClassPorts[c])) continue;
            current[c] = in.get<std::vector<std::int32_t>>(kClassPorts[c]).size();
            totals_[c] += current[c];
        }
        // The frame's time is shown in seconds as numerator over denominator, for example
        // 3003/1000 gives "3.003"; a denominator that is not positive prints 0.000 instead of
        // dividing.
        const Rational& time = in.get<Rational>("timestamp");
        const double elapsed = std::chrono::duration<double>(now - started_).count();

        std::ostringstream text;
        // The classic locale keeps the decimal point a '.' and numbers without grouping, whatever
        // the process's global locale is.
        text.imbue(std::locale::classic());
        text << std::fixed << std::setprecision(3) << "frames=" << frames_ << " videoTime="
             << (time.denominator > 0 ? static_cast<double>(time.numerator) / static_cast<double>(time.denominator)
                                      : 0.0)
             << "s elapsed=" << elapsed << "s";
        // The first frame starts the clock, so a rate needs a second one.
        if (frames_ > 1 && elapsed > 0) text << std::setprecision(1) << " rate=" << (frames_ - 1) / elapsed << "fps";
        // Example: with frames_ = 31 and elapsed = 2.0 the rate is (31 - 1) / 2.0, printed as
        // "rate=15.0fps"; precision 1 applies only to the rate, since nothing floating follows it.
        text << " frame:";
        for (std::size_t c = 0; c < kClasses; ++c) text << " " << kClassPorts[c] << "=" << current[c];
        text << " total:";
        for (std::size_t c = 0; c < kClasses; ++c) text << " " << kClassPorts[c] << "=" << totals_[c];
        out.set("stats", text.str());
        return true;
    }

private:
    // frames_ counts the calls to process, including the first; totals_ holds the detections of
    // each class summed over all of them.
    std::uint64_t frames_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t totals_[kClasses] = {};
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "A one-line summary per frame: frames so far, the frame's time, wall time since the first frame, "
        "the processing rate and the detections of each class in this frame and in total.";
    s.inputs["timestamp"] = {VariantType::Timestamp, true, "the frame's time"};
    for (const char* port : kClassPorts) {
        s.inputs[port] = {VariantType::IntList, false, std::string("track ids of the frame's ") + port};
    }
    s.outputs["stats"] = {VariantType::Text, true, "the summary"};
    return s;
}

const NodeRegistration registration("FrameStatistics", describe, createNode<FrameStatisticsNode>);

}  // namespace

}  // namespace kvo::nodes
