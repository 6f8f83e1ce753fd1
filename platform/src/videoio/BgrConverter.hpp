// Decoded frames converted to BGR images in reused buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "kvo/image/FramePool.hpp"
#include "kvo/image/Mat.hpp"

struct SwsContext;

namespace kvo::ffmpeg {

// Converts decoded frames to BGR images of the same size, in buffers from
// `frames`, on the calling thread. The scaler is set up again only when the
// frames' size, format or colours change.
class BgrConverter {
public:
    // `frames` (thread-safe, so several converters may share it) outlives
    // this converter. Throws std::bad_alloc.
    explicit BgrConverter(FramePool& frames);
    ~BgrConverter();

    BgrConverter(const BgrConverter&) = delete;
    BgrConverter& operator=(const BgrConverter&) = delete;

    // The frame as a new image; every pixel is written. Throws kvo::Exception
    // naming `source` when the frame's format cannot be converted. Used on
    // one thread at a time.
    Mat convert(const AVFrame& frame, const std::string& source);

private:
    struct Setup {
        int width = 0;
        int height = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        int colorspace = 0;
        bool fullRange = false;
        bool operator==(const Setup&) const = default;
    };

    void setUp(const Setup& setup, const std::string& source);

    FramePool& frames_;
    SwsContext* scaler_ = nullptr;
    Setup setup_;
    AVFrame* target_ = nullptr;
    std::vector<std::uint8_t> wide_;  // rows of a width that is no multiple of 16, converted before they are copied
};

}  // namespace kvo::ffmpeg
