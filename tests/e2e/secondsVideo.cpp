// A test video whose frames lie at whole seconds far from zero.
#include "tests/e2e/secondsVideo.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace {

// Frame size of the generated video; the two chroma planes of YUV420P hold half as many rows (24)
// and half as many columns.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Non-negative FFmpeg return codes pass through; a negative one becomes a std::runtime_error that
// carries `what` and the av_strerror text.
void check(int rc, const char* what) {
    if (rc >= 0) return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    throw std::runtime_error(std::string("seconds video: ") + what + ": " + text);
}

// Holds every FFmpeg object of one write so that a throw from check at any step still releases
// whatever was allocated so far.
struct Writer {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Seconds added to each packet's pts and dts. This works without rescaling only because the
    // codec and stream time bases are both 1/1.
    std::int64_t shift = 0;

    ~Writer() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        // The guard is needed because format->pb is read through `format`, which is still null if
        // allocating the output context failed.
        if (format) avio_closep(&format->pb);
        avformat_free_context(format);
    }

    // The encoder counts from 0; the packets are moved to their far times, so
    // that only the container holds them.
    void encode(AVFrame* input) {
        // A null `input` puts the encoder into flush mode; the loop then drains every remaining
        // packet until AVERROR_EOF.
        check(avcodec_send_frame(codec, input), "encoding");
        while (true) {
            const int rc = avcodec_receive_packet(codec, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            check(rc, "encoding");
            // Example: with shift 10000000000000, the encoder's packet at pts 2 is written at
            // second 10000000000002.
            packet->pts += shift;
            packet->dts += shift;
            // One unit of the 1/1 time base, so each frame lasts one second.
            packet->duration = 1;
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(format, packet), "writing");
        }
    }
};

}  // namespace

void writeVideoAtSeconds(const std::string& path, std::int64_t firstSecond, int frames) {
    Writer w;
    w.shift = firstSecond;
    check(avformat_alloc_output_context2(&w.format, nullptr, "mp4", path.c_str()), "container");
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder) throw std::runtime_error("seconds video: no MPEG-4 encoder");
    w.stream = avformat_new_stream(w.format, nullptr);
    w.codec = avcodec_alloc_context3(encoder);
    w.frame = av_frame_alloc();
    w.packet = av_packet_alloc();
    if (!w.stream || !w.codec || !w.frame || !w.packet) throw std::runtime_error("seconds video: out of memory");

    w.codec->width = kWidth;
    w.codec->height = kHeight;
    w.codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // A 1 s time base makes frame i's pts equal to its second offset from the start.
    w.codec->time_base = {1, 1};
    w.codec->framerate = {1, 1};
    // With no B-frames, packets come out in display order, so shifting pts and dts by the same
    // amount keeps them consistent.
    w.codec->max_b_frames = 0;
    w.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(w.codec, encoder, nullptr), "opening the encoder");
    check(avcodec_parameters_from_context(w.stream->codecpar, w.codec), "stream parameters");
    w.stream->time_base = {1, 1};
    check(avio_open(&w.format->pb, path.c_str(), AVIO_FLAG_WRITE), "opening the file");
    AVDictionary* options = nullptr;
    // Otherwise the muxer raises a video track's time scale to at least 10000.
    av_dict_set(&options, "video_track_timescale", "1", 0);
    // The result is kept and checked only after av_dict_free, so a failing header does not leak
    // the options.
    const int header = avformat_write_header(w.format, &options);
    av_dict_free(&options);
    check(header, "header");

    w.frame->format = AV_PIX_FMT_YUV420P;
    w.frame->width = kWidth;
    w.frame->height = kHeight;
    check(av_frame_get_buffer(w.frame, 0), "frame buffer");
    for (int i = 0; i < frames; ++i) {
        check(av_frame_make_writable(w.frame), "frame buffer");
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? kHeight : kHeight / 2;
            // Luma steps through 60, 80, … 200 and repeats every 8 frames (i = 7 gives 200).
            // Chroma stays at 128, so every frame is grey.
            const int value = plane == 0 ? 60 + 20 * (i % 8) : 128;
            for (int row = 0; row < rows; ++row) {
                // Each row is filled across its whole linesize, padding included.
                std::memset(w.frame->data[plane] + row * w.frame->linesize[plane], value,
                            static_cast<std::size_t>(w.frame->linesize[plane]));
            }
        }
        w.frame->pts = i;
        w.encode(w.frame);
    }
    // Flushes the encoder so its last packets reach the file before the trailer.
    w.encode(nullptr);
    check(av_write_trailer(w.format), "trailer");
    // The annotations sidecar sits beside the video, named after the video path plus
    // ".annotations.json".
    std::ofstream(path + ".annotations.json")
        << R"({"fps": 25, "frameCount": 25, "frames": [{"index": 0, "objects": [)"
           R"({"class": "person", "trackId": 1, "box": [8, 8, 16, 16], "score": 0.9}]}]})";
}
