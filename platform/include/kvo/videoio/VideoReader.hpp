// Frame-by-frame decoding of video files, still images and network streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/Variant.hpp"
#include "kvo/image/Mat.hpp"

namespace kvo::ffmpeg {

// What a reader that refuses damaged input throws when the decoder finds the
// data truncated or corrupt.
class DamagedInput : public Exception {
public:
    using Exception::Exception;
};

// Decodes the video stream of a file, a still image or a network stream
// into BGR images, one call per frame. Files must be regular files (a FIFO or
// a device is refused before anything waits on it); network streams are
// opened through kStreamProtocols only. Frames share buffers that are used
// again once no image holds them. A picture or frame beyond pictureLimits()
// (as they were when the reader opened) is refused from its header, before
// its pixels are decoded.
class VideoReader {
public:
    // The protocols a stream address may use (nested ones included).
    static constexpr const char* kStreamProtocols = "rtsp,rtp,udp,tcp,http,https,tls";

    struct Frame {
        Mat image;
        // The stream's time base: timestamp = ticks * timeBase.
        std::int64_t ticks = 0;
        Rational timeBase;
    };

    struct Options {
        // `source` is a "scheme://" address rather than a file path.
        bool isStream = false;
        // Decoder threads; 0 lets the decoder use every core.
        int decodeThreads = 1;
        // Threads converting frames to BGR beside the decoding: with 1 or
        // more, each converts whole frames in turn while the next frame is
        // decoded, so up to convertThreads + 1 frames are read ahead; 0
        // converts on the calling thread.
        int convertThreads = 0;
        // When set (from any thread), works as interrupt(), during the opening as well.
        const std::atomic<bool>* stop = nullptr;
        // Decode with every error check the decoder has, without concealment,
        // and throw DamagedInput for data it finds truncated or corrupt.
        // Otherwise damaged frames are concealed and a warning is logged.
        bool refuseDamaged = false;
    };

    // Throws kvo::Exception when `source` cannot be opened, is a path but no
    // regular file, holds no decodable video or declares a frame size beyond
    // the limits (the message names the size); also when `stop` was set
    // while it opened. std::system_error when no conversion thread can start.
    VideoReader(const std::string& source, const Options& options);
    ~VideoReader();

    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    // The next frame; false at the end of the input or after interrupt()
    // (reading ahead, the frames already decoded come first). Throws
    // kvo::Exception on read, decode and conversion errors and on a frame
    // beyond the limits; DamagedInput as Options says; one met while
    // reading ahead is thrown by the call after the frame before it. Called
    // on one thread at a time.
    bool read(Frame& frame);

    // Ticks of one frame, from the stream's frame rate; 1 when unknown.
    std::int64_t frameTicks() const;

    // Makes a blocked or later read() return false soon. Any thread.
    void interrupt() noexcept { interrupted_ = true; }
    bool interrupted() const noexcept { return interrupted_ || (stop_ && *stop_); }

private:
    // Decodes the next frame into the decoder's frame; false at the end or
    // after interrupt(). Throws kvo::Exception on read and decode errors.
    bool decode(std::int64_t& ticks);

    std::atomic<bool> interrupted_{false};
    const std::atomic<bool>* const stop_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvo::ffmpeg
