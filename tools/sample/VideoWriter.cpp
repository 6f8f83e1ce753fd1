// An MPEG-4 encoder for the sample videos, on the FFmpeg libraries.
#include "tools/sample/VideoWriter.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include "kvo/core/Exception.hpp"

namespace vexa::sample {

namespace {

// Turns a negative FFmpeg return code into a kvo::Exception carrying av_strerror's text and the
// step being done; zero or positive codes pass through silently.
void check(int rc, const std::string& what) {
    if (rc >= 0) return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    throw kvo::Exception("video writer: " + what + ": " + text);
}

}  // namespace

// Owns every FFmpeg object of one output file, so VideoWriter itself holds only this pointer.
struct VideoWriter::Impl {
    std::string path;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    // Presentation timestamp of the next frame in the codec time base 1/fps, so frames get 0, 1,
    // 2, ...
    std::int64_t next = 0;
    bool finished = false;

    // Also runs when the constructor throws partway, because impl_ is already built by then; it
    // frees whatever had been allocated and leaves null members alone.
    ~Impl() {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        // Only muxers that write through their own file handle get pb closed here.
        if (format && !(format->oformat->flags & AVFMT_NOFILE)) avio_closep(&format->pb);
        avformat_free_context(format);
    }

    // Sends one frame (nullptr: the end) and writes the packets that come out.
    void encode(AVFrame* input) {
        // A null input puts the encoder into draining mode, after which it hands out the frames it
        // still holds.
        check(avcodec_send_frame(codec, input), "encoding " + path);
        while (true) {
            const int rc = avcodec_receive_packet(codec, packet);
            // EAGAIN means the encoder wants more input and EOF means it is fully drained; neither
            // is an error.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            check(rc, "encoding " + path);
            // Without a duration the last frame falls outside the MP4 edit list.
            if (packet->duration == 0) packet->duration = 1;
            // avformat_write_header may replace the stream's time base (MP4 uses its own
            // timescale), so packet times are converted from 1/fps.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(format, packet), "writing " + path);
        }
    }
};

VideoWriter::VideoWriter(const std::string& path, int width, int height, int fps) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.path = path;
    // YUV420P halves both chroma dimensions, so 640x480 is accepted and 641x480 rejected.
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || fps <= 0) {
        throw kvo::Exception("video writer: " + path + ": sizes must be positive and even, fps positive");
    }
    // The container is guessed from the file name's extension.
    check(avformat_alloc_output_context2(&s.format, nullptr, nullptr, path.c_str()),
          "choosing a container for " + path);
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder) throw kvo::Exception("video writer: no MPEG-4 encoder");
    s.stream = avformat_new_stream(s.format, nullptr);
    s.codec = avcodec_alloc_context3(encoder);
    s.frame = av_frame_alloc();
    s.packet = av_packet_alloc();
    if (!s.stream || !s.codec || !s.frame || !s.packet) throw kvo::Exception("video writer: out of memory");

    s.codec->width = width;
    s.codec->height = height;
    s.codec->pix_fmt = AV_PIX_FMT_YUV420P;
    s.codec->time_base = {1, fps};
    s.codec->framerate = {fps, 1};
    // A keyframe every 12 frames; with no B-frames, packets come out in presentation order.
    s.codec->gop_size = 12;
    s.codec->max_b_frames = 0;
    // A fine fixed quantiser keeps the flat colours close to what was drawn.
    s.codec->flags |= AV_CODEC_FLAG_QSCALE;
    // Lambda for quantiser 2.
    s.codec->global_quality = FF_QP2LAMBDA * 2;
    // Containers such as MP4 need the codec headers in the stream parameters rather than in the
    // bitstream.
    if (s.format->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(s.codec, encoder, nullptr), "opening the encoder");
    check(avcodec_parameters_from_context(s.stream->codecpar, s.codec), "stream parameters");
    // The header is written only after the stream knows its parameters and the file is open; the
    // time base set here is only a request.
    s.stream->time_base = s.codec->time_base;
    s.stream->avg_frame_rate = s.codec->framerate;
    check(avio_open(&s.format->pb, path.c_str(), AVIO_FLAG_WRITE), "opening " + path);
    check(avformat_write_header(s.format, nullptr), "writing the header of " + path);

    s.frame->format = AV_PIX_FMT_YUV420P;
    s.frame->width = width;
    s.frame->height = height;
    check(av_frame_get_buffer(s.frame, 0), "frame buffer");
    // Same size in and out: only converts packed BGR to planar YUV 4:2:0.
    s.scaler = sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                              nullptr, nullptr);
    if (!s.scaler) throw kvo::Exception("video writer: no BGR to YUV conversion");
}

VideoWriter::~VideoWriter() = default;

void VideoWriter::write(const kvo::Mat& image) {
    Impl& s = *impl_;
    if (s.finished) throw kvo::Exception("video writer: " + s.path + " is already finished");
    if (image.rows() != s.codec->height || image.cols() != s.codec->width) {
        throw kvo::Exception("video writer: a frame of another size than " + s.path + "'s");
    }
    // The encoder may still reference the previous frame's buffers; this gives the frame fresh
    // ones if so.
    check(av_frame_make_writable(s.frame), "frame buffer");
    // A BGR image is a single interleaved plane, with image.step() as its row stride.
    const std::uint8_t* planes[1] = {image.data()};
    const int strides[1] = {static_cast<int>(image.step())};
    sws_scale(s.scaler, planes, strides, 0, image.rows(), s.frame->data, s.frame->linesize);
    s.frame->pts = s.next++;
    s.encode(s.frame);
}

void VideoWriter::finish() {
    Impl& s = *impl_;
    // Repeated calls do nothing; the flag is set before draining, so later writes are refused even
    // if draining throws.
    if (s.finished) return;
    s.finished = true;
    s.encode(nullptr);
    check(av_write_trailer(s.format), "completing " + s.path);
}

}  // namespace vexa::sample
