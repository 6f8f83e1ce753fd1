// "VideoSource": decodes a video file, a still image or a network stream.
#include <atomic>
#include <memory>

#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/videoio/VideoReader.hpp"

namespace kvo::nodes {

namespace {

class VideoSourceNode : public Node {
public:
    explicit VideoSourceNode(const NodeOptions& options)
        : path_(options.getText("path")),
          isStream_(options.getBool("stream")),
          loop_(options.getBool("loop")),
          targetRate_(options.getFloat("targetRate")),
          decodeThreads_(options.getInt("decodeThreads")),
          convertThreads_(options.getInt("convertThreads")) {
        if (path_.empty()) throw Exception("option 'path' is empty");
        if (targetRate_ < 0) throw Exception("option 'targetRate' is negative");
        if (decodeThreads_ < 0) throw Exception("option 'decodeThreads' is negative");
        if (convertThreads_ < 0) throw Exception("option 'convertThreads' is negative");
    }

    // Here rather than in the constructor, so a missing file fails the
    // running pipeline (its wait and reads) instead of its construction.
    void open() override { reopen(); }

    bool process(const NodeInputs&, NodeOutputs& out) override {
        // No reader when a stop came before the input was open.
        if (!reader_) return false;
        ffmpeg::VideoReader::Frame frame;
        while (true) {
            if (!reader_->read(frame)) {
                if (!loop_ || interrupted_) return false;
                if (framesThisRound_ == 0) throw Exception("'" + path_ + "' gives no frame to loop over");
                // The next round goes on right after this round's last frame.
                offset_ += lastTicks_ + reader_->frameTicks() - firstTicks_;
                if (!reopen()) return false;
                continue;
            }
            if (framesThisRound_++ == 0) firstTicks_ = frame.ticks;
            lastTicks_ = frame.ticks;
            const Rational timestamp = exactTimestamp(frame);
            if (!due(timestamp)) continue;
            frame.image.setOrigin({path_, timestamp});
            out.set("image", std::move(frame.image));
            out.set("timestamp", timestamp);
            return true;
        }
    }

    void close() noexcept override { reader_.reset(); }

    void interrupt() noexcept override { interrupted_ = true; }

private:
    // False when interrupted before the input was open.
    bool reopen() {
        reader_.reset();
        try {
            reader_ = std::make_unique<ffmpeg::VideoReader>(
                path_, ffmpeg::VideoReader::Options{isStream_, decodeThreads_, convertThreads_, &interrupted_, false});
        } catch (const Exception&) {
            if (interrupted_) return false;
            throw;
        }
        framesThisRound_ = 0;
        return !interrupted_;
    }

    Rational exactTimestamp(const ffmpeg::VideoReader::Frame& frame) const {
        std::int64_t ticks = 0;
        std::int64_t numerator = 0;
        if (__builtin_add_overflow(frame.ticks, offset_, &ticks) ||
            __builtin_mul_overflow(ticks, frame.timeBase.numerator, &numerator)) {
            throw Exception("timestamp of '" + path_ + "' out of range");
        }
        return {numerator, frame.timeBase.denominator};
    }

    // Thins the frames out to targetRate per second; 0 keeps all.
    bool due(const Rational& timestamp) {
        if (targetRate_ <= 0) return true;
        const double seconds = static_cast<double>(timestamp.numerator) / static_cast<double>(timestamp.denominator);
        const double period = 1.0 / targetRate_;
        if (hasEmitted_ && seconds < nextDue_ - 1e-6) return false;
        nextDue_ = (hasEmitted_ && seconds < nextDue_ + period) ? nextDue_ + period : seconds + period;
        hasEmitted_ = true;
        return true;
    }

    const std::string path_;
    const bool isStream_;
    const bool loop_;
    const float targetRate_;
    const int decodeThreads_;
    const int convertThreads_;

    // Set by interrupt() from any thread; the reader polls it while it blocks.
    std::atomic<bool> interrupted_{false};
    std::unique_ptr<ffmpeg::VideoReader> reader_;

    std::int64_t offset_ = 0;
    std::int64_t firstTicks_ = 0;
    std::int64_t lastTicks_ = 0;
    std::size_t framesThisRound_ = 0;
    bool hasEmitted_ = false;
    double nextDue_ = 0;
};

NodeSpecification describe() {
    NodeSpecification nodeSpec;
    nodeSpec.description = "Decodes a video file, a still image (one frame at time 0) or a network stream.";
    nodeSpec.source = true;
    nodeSpec.outputs["image"] = {VariantType::Image, true, "the frame, BGR, with its origin (path and timestamp)"};
    nodeSpec.outputs["timestamp"] = {VariantType::Timestamp, true, "presentation time in seconds, exact"};
    nodeSpec.options["path"] = {OptionKind::Text, std::nullopt, "file path, or stream address when 'stream' is true"};
    nodeSpec.options["stream"] = {OptionKind::Bool, "false", "the path is a network stream address"};
    nodeSpec.options["targetRate"] = {OptionKind::Float, "0", "frames per second to emit; 0 emits every frame"};
    nodeSpec.options["loop"] = {OptionKind::Bool, "false", "restart at the end until stopped; time keeps increasing"};
    // One thread by default: many jobs decode at once, each on its own engine thread.
    nodeSpec.options["decodeThreads"] = {OptionKind::Int, "1", "decoder threads; 0 uses every core"};
    // One by default: the conversion costs about as much as the decoding, and
    // one thread beside the decoder keeps up with it (docs/decisions.md).
    nodeSpec.options["convertThreads"] = {OptionKind::Int, "1",
                                          "threads converting to BGR beside the decoder, whole frames each; "
                                          "0 converts on the decoding thread"};
    return nodeSpec;
}

const NodeRegistration registration("VideoSource", describe, createNode<VideoSourceNode>);

}  // namespace

}  // namespace kvo::nodes
