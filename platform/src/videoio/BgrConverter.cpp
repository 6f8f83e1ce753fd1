// Decoded frames converted to BGR images in reused buffers.
#include "videoio/BgrConverter.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <new>

#include "kvo/core/Exception.hpp"

namespace kvo::ffmpeg {

namespace {

// The decoders' full-range formats are deprecated in the scaler: convert
// from the plain format and say the range instead.
AVPixelFormat plainFormat(AVPixelFormat format, bool& fullRange) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: fullRange = true; return AV_PIX_FMT_YUV440P;
        default: return format;
    }
}

// Pixels the scaler's SIMD converters write at a time (16 leaves room for
// converters that go by 16).
constexpr int kGroupPixels = 16;

// The image's buffer stays the image's: the scaler only borrows it.
void keepBuffer(void*, std::uint8_t*) {}

}  // namespace

BgrConverter::BgrConverter(FramePool& frames) : frames_(frames), target_(av_frame_alloc()) {
    if (!target_) throw std::bad_alloc();
}

BgrConverter::~BgrConverter() {
    sws_freeContext(scaler_);
    av_frame_free(&target_);
}

void BgrConverter::setUp(const Setup& setup, const std::string& source) {
    sws_freeContext(scaler_);
    setup_ = {};
    scaler_ = sws_alloc_context();
    if (!scaler_) throw std::bad_alloc();
    // The sizes match, so the flags choose no filter; the scaler takes its
    // unscaled converter for the common YUV formats. One thread: frames are
    // converted side by side (ConvertAhead), which needs no join per frame.
    const struct {
        const char* name;
        std::int64_t value;
    } options[] = {
        {"srcw", setup.width},  {"srch", setup.height},           {"src_format", setup.format}, {"dstw", setup.width},
        {"dsth", setup.height}, {"dst_format", AV_PIX_FMT_BGR24}, {"sws_flags", SWS_BILINEAR},  {"threads", 1},
    };
    for (const auto& option : options) av_opt_set_int(scaler_, option.name, option.value, 0);
    if (sws_init_context(scaler_, nullptr, nullptr) < 0) {
        sws_freeContext(scaler_);
        scaler_ = nullptr;
        throw Exception("cannot convert the frames of '" + source + "' to BGR");
    }
    // Fails harmlessly for sources that are not YUV.
    sws_setColorspaceDetails(scaler_, sws_getCoefficients(setup.colorspace), setup.fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    setup_ = setup;
}

Mat BgrConverter::convert(const AVFrame& frame, const std::string& source) {
    Setup wanted{frame.width, frame.height, AV_PIX_FMT_NONE, frame.colorspace, frame.color_range == AVCOL_RANGE_JPEG};
    wanted.format = plainFormat(static_cast<AVPixelFormat>(frame.format), wanted.fullRange);
    if (!scaler_ || !(wanted == setup_)) setUp(wanted, source);

    Mat image = frames_.take(frame.height, frame.width);
    // The scaler's SIMD converters write whole groups of 8 pixels and skip a
    // row's last pixels when the rows leave no room for the rest of a group;
    // those pixels would keep an earlier frame's values. Such rows are
    // converted into wider ones first.
    const bool direct = frame.width % kGroupPixels == 0;
    const std::size_t step =
        direct ? image.step()
               : static_cast<std::size_t>((frame.width + kGroupPixels - 1) / kGroupPixels * kGroupPixels) * 3;
    const std::size_t bytes = step * static_cast<std::size_t>(frame.height);
    if (!direct && wide_.size() < bytes) wide_.resize(bytes);
    std::uint8_t* const pixels = direct ? image.data() : wide_.data();
    // The scaler wants a counted buffer behind its target; this one frees nothing.
    av_frame_unref(target_);
    target_->format = AV_PIX_FMT_BGR24;
    target_->width = frame.width;
    target_->height = frame.height;
    target_->data[0] = pixels;
    target_->linesize[0] = static_cast<int>(step);
    target_->buf[0] = av_buffer_create(pixels, bytes, keepBuffer, nullptr, 0);
    if (!target_->buf[0]) throw std::bad_alloc();
    const int rc = sws_scale_frame(scaler_, target_, &frame);
    av_frame_unref(target_);
    if (rc < 0) throw Exception("cannot convert the frames of '" + source + "' to BGR");
    if (!direct) {
        for (int row = 0; row < image.rows(); ++row) {
            std::memcpy(image.ptr(row), pixels + static_cast<std::size_t>(row) * step, image.step());
        }
    }
    return image;
}

}  // namespace kvo::ffmpeg
