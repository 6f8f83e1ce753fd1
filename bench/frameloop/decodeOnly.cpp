// The anchor: FFmpeg decoding a file and nothing else.
#include "bench/frameloop/decodeOnly.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>

#include "kvo/core/Exception.hpp"

namespace vexa::bench {

namespace {

// Owns the FFmpeg objects of one run. The destructor frees all four whichever step threw, and
// FFmpeg's free functions accept null members, so a run that fails before the codec context exists
// still tears down.
struct Decoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ~Decoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

// FFmpeg reports failure with a negative code; that number goes into the message unchanged.
void check(int rc, const std::string& what) {
    if (rc < 0) throw kvo::Exception("decode only: " + what + " failed: " + std::to_string(rc));
}

// Frames the decoder has ready.
std::int64_t drain(Decoder& d) {
    // Pulls frames until avcodec_receive_frame returns anything but success (it needs more input,
    // or the flush has ended), unreferencing each so the single AVFrame is reused.
    std::int64_t frames = 0;
    while (avcodec_receive_frame(d.codec, d.frame) == 0) {
        ++frames;
        av_frame_unref(d.frame);
    }
    return frames;
}

}  // namespace

Run decodeOnly(const std::string& path, int threads) {
    Decoder d;
    if (!d.packet || !d.frame) throw kvo::Exception("decode only: out of memory");
    // Started before the file is opened, so opening and stream probing count toward both times.
    const Stopwatch watch;
    check(avformat_open_input(&d.format, path.c_str(), nullptr, nullptr), "opening " + path);
    check(avformat_find_stream_info(d.format, nullptr), "reading " + path);
    const AVCodec* decoder = nullptr;
    // Returns the stream index or a negative error and sets decoder to the matching codec, so the
    // check below also covers a file with no video stream.
    const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    check(stream, "finding the video of " + path);
    d.codec = avcodec_alloc_context3(decoder);
    if (!d.codec) throw kvo::Exception("decode only: out of memory");
    check(avcodec_parameters_to_context(d.codec, d.format->streams[stream]->codecpar), "decoder parameters");
    // 0 lets FFmpeg choose the thread count from the cores.
    d.codec->thread_count = threads;
    check(avcodec_open2(d.codec, decoder, nullptr), "opening the decoder");
    std::int64_t frames = 0;
    while (av_read_frame(d.format, d.packet) >= 0) {
        // Packets of other streams are released undecoded; draining after every packet keeps
        // frames from piling up in the decoder between sends.
        if (d.packet->stream_index == stream) check(avcodec_send_packet(d.codec, d.packet), "decoding");
        av_packet_unref(d.packet);
        frames += drain(d);
    }
    // A null packet puts the decoder into draining mode; the last drain collects the frames it
    // still held back.
    check(avcodec_send_packet(d.codec, nullptr), "draining");
    frames += drain(d);
    return watch.stop(frames);
}

}  // namespace vexa::bench
