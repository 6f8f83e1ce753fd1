// Lossless still images for the sample tool, on the FFmpeg libraries.
#include "tools/sample/PngWriter.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <cstdio>
#include <fstream>
#include <memory>

#include "kvo/core/Exception.hpp"

namespace vexa::sample {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw kvo::Exception("cannot write image '" + path + "': " + why);
}

// FFmpeg calls return a negative AVERROR code on failure. av_strerror turns the code into text for
// the exception, and zero or positive results pass.
void check(int rc, const std::string& path) {
    if (rc >= 0) return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    fail(path, text);
}

// Each FFmpeg free function takes the pointer's address and nulls it, so the deleter passes the
// address of its own copy.
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

void writePng(const std::string& path, const kvo::Mat& image) {
    if (image.empty()) fail(path, "the image is empty");
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!encoder) fail(path, "no PNG encoder");
    const std::unique_ptr<AVCodecContext, CodecDeleter> codec(avcodec_alloc_context3(encoder));
    const std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    const std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    // All three allocations are checked before any is used, and the unique_ptrs free whichever of
    // them succeeded.
    if (!codec || !frame || !packet) fail(path, "out of memory");
    codec->width = image.cols();
    codec->height = image.rows();
    codec->pix_fmt = AV_PIX_FMT_RGB24;
    // A time base is set even for one still, because FFmpeg encoders refuse to open without one.
    codec->time_base = {1, 1};
    check(avcodec_open2(codec.get(), encoder, nullptr), path);

    frame->format = AV_PIX_FMT_RGB24;
    frame->width = image.cols();
    frame->height = image.rows();
    check(av_frame_get_buffer(frame.get(), 0), path);
    for (int r = 0; r < image.rows(); ++r) {
        const std::uint8_t* in = image.ptr(r);
        // Rows are addressed by linesize, which may be padded beyond width * 3, so the frame
        // cannot be filled as one block.
        std::uint8_t* out = frame->data[0] + static_cast<std::ptrdiff_t>(r) * frame->linesize[0];
        // Source bytes 2, 1, 0 go to destination bytes 0, 1, 2, turning BGR into RGB. The source
        // steps by kvo::Mat::kChannels and the destination by 3.
        for (int c = 0; c < image.cols(); ++c, in += kvo::Mat::kChannels, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    check(avcodec_send_frame(codec.get(), frame.get()), path);
    // Sending nullptr after the only frame starts draining, so the encoded packet can be received
    // at once.
    check(avcodec_send_frame(codec.get(), nullptr), path);
    check(avcodec_receive_packet(codec.get(), packet.get()), path);

    // The data goes to path + ".part" and is renamed over path only after a good write. On failure
    // the temporary file is removed, and any file already at path stays as it was.
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(packet->data), packet->size);
        // close flushes the stream, so a failed write shows in the state tested next.
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            fail(path, "cannot write '" + temporary + "'");
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        fail(path, "cannot rename '" + temporary + "' over it");
    }
}

}  // namespace vexa::sample
