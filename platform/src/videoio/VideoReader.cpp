// Decoding video files, still images and network streams into BGR frames.
#include "kvo/videoio/VideoReader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kvo/core/Exception.hpp"
#include "kvo/image/FramePool.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "kvo/videoio/pictureHeader.hpp"
#include "kvo/videoio/pictureLimits.hpp"
#include "videoio/BgrConverter.hpp"
#include "videoio/ConvertAhead.hpp"
#include "videoio/FileInput.hpp"
#include "videoio/ffmpegLog.hpp"

namespace kvo::ffmpeg {

static const char* const kLogger = "root";

namespace {

// Demuxers a file may be read with; keeps playlist and concatenation formats,
// which open further files or addresses, away from client-given paths.
constexpr const char* kFileFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,avi,matroska,webm,mpegts,mpeg,flv,asf,h264,hevc,m4v,mjpeg,image2,gif,"
    "png_pipe,jpeg_pipe,bmp_pipe";

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

int interruptCallback(void* reader) { return static_cast<const VideoReader*>(reader)->interrupted() ? 1 : 0; }

bool isStillImage(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "bmp";
}

// Decoders that allocate nothing sized by the picture before they ask for its
// buffer, where the buffer callback can refuse a picture and name its size.
// Other decoders also get the library's own pixel bound, which refuses
// earlier (before tables sized by the frame) but cannot say the size.
bool sizedAtBuffer(AVCodecID codec) {
    return codec == AV_CODEC_ID_PNG || codec == AV_CODEC_ID_MJPEG || codec == AV_CODEC_ID_BMP;
}

// The library's bound counts the padded frames some decoders allocate, so it
// gets room above the limit; the buffer callback holds the picture itself to
// the limit.
std::int64_t libraryBound(const PictureLimits& limits) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    return limits.maxPixels > kMost / 2 ? kMost : 2 * limits.maxPixels;
}

// Bytes of a decoded frame of `format`, or the most an int64 holds.
std::int64_t decodedBytes(int format, std::int64_t width, std::int64_t height) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    const std::int64_t bits = descriptor ? av_get_padded_bits_per_pixel(descriptor) : 0;
    const std::int64_t pixels = width * height;
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    return bits > 0 && pixels > kMost / bits ? kMost : pixels * bits / 8;
}

// Every check the decoders have, and no concealment: an error ends the decoding.
constexpr int kStrictChecks = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;

void checkStreamAddress(const std::string& address) {
    const auto colon = address.find("://");
    const std::string scheme = colon == std::string::npos ? "" : address.substr(0, colon);
    const std::string allowed = std::string(",") + VideoReader::kStreamProtocols + ",";
    if (scheme.empty() || allowed.find("," + scheme + ",") == std::string::npos) {
        throw Exception("stream address '" + address + "' must start with one of " + VideoReader::kStreamProtocols +
                        " and \"://\"");
    }
}

}  // namespace

struct VideoReader::Impl {
    std::string source;
    bool isStream = false;
    // Read by `format`, so closed after it.
    std::unique_ptr<FileInput> file;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    // One of the two: converting on the reader's thread (into `frames`), or
    // ahead on threads of their own.
    FramePool frames;
    std::unique_ptr<BgrConverter> converter;
    std::unique_ptr<ConvertAhead> ahead;
    std::exception_ptr readAheadFailure;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    AVRational timeBase{0, 1};
    AVRational frameRate{0, 1};
    bool draining = false;
    std::int64_t lastTicks = AV_NOPTS_VALUE;
    PictureLimits limits;
    bool refuseDamaged = false;
    bool warnedDamaged = false;
    // The size of a frame the buffer callback refused, which may run on a
    // decoder thread; its bytes when they were the reason.
    std::atomic<int> refusedWidth{0};
    std::atomic<int> refusedHeight{0};
    std::atomic<std::int64_t> refusedBytes{0};

    ~Impl() {
        // Its threads may still hold decoded frames.
        ahead.reset();
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }

    [[noreturn]] void fail(const std::string& what, int code) const {
        throw Exception(what + " '" + source + "': " + avError(code));
    }

    // Refuses a video stream whose declared size is beyond the limits.
    void checkDeclaredSizes() const {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVCodecParameters& declared = *format->streams[i]->codecpar;
            if (declared.codec_type == AVMEDIA_TYPE_VIDEO && declared.width > 0 && declared.height > 0 &&
                !fitsPictureLimits(declared.width, declared.height, limits)) {
                tooLarge(declared.width, declared.height);
            }
        }
    }

    // Refuses a still picture whose header declares a size beyond the
    // limits, before a demuxer or decoder reads it: some refuse a large size
    // as damaged data before they say it, or take a picture declaring more
    // than the data holds for a damaged one. True for a still picture.
    bool checkHeader() const {
        const std::optional<DeclaredSize> declared = declaredPictureSize(file->head(kPictureHeadBytes));
        if (declared && !fitsPictureLimits(declared->width, declared->height, limits)) {
            tooLarge(declared->width, declared->height, "declares", " in its header");
        }
        return declared.has_value();
    }

    // The text says whether the header gave the size or a decoder found it.
    [[noreturn]] void tooLarge(std::int64_t width, std::int64_t height, const char* verb = "is",
                               const char* where = "") const {
        throw Exception("picture too large: '" + source + "' " + verb + " " + std::to_string(width) + "x" +
                        std::to_string(height) + where + ", beyond the limit of " + std::to_string(limits.maxPixels) +
                        " pixels and " + std::to_string(limits.maxSide) + " pixels a side");
    }

    [[noreturn]] void tooManyBytes(int width, int height, std::int64_t bytes) const {
        throw Exception("picture too large: '" + source + "' is " + std::to_string(width) + "x" +
                        std::to_string(height) + " and decodes to " + std::to_string(bytes) +
                        " bytes, beyond the limit of " + std::to_string(decodedByteLimit(limits)) + " bytes");
    }

    // A decoding error: the refused size, the damage or the error itself.
    [[noreturn]] void failDecoding(int code) const {
        if (refusedWidth > 0 && refusedBytes > 0) tooManyBytes(refusedWidth, refusedHeight, refusedBytes);
        if (refusedWidth > 0) tooLarge(refusedWidth, refusedHeight);
        if (refuseDamaged && code == AVERROR_INVALIDDATA) {
            throw DamagedInput("'" + source + "' is damaged: " + avError(code));
        }
        fail("cannot decode", code);
    }

    // Asked by the decoder for a frame's buffer once it knows the frame's
    // size, before any pixel is decoded.
    static int frameBuffer(AVCodecContext* codec, AVFrame* frame, int flags) {
        auto& self = *static_cast<Impl*>(codec->opaque);
        const bool fits = fitsPictureLimits(codec->width, codec->height, self.limits);
        const std::int64_t bytes = fits ? decodedBytes(frame->format, codec->width, codec->height) : 0;
        if (!fits || bytes > decodedByteLimit(self.limits)) {
            self.refusedBytes = fits ? bytes : 0;
            self.refusedHeight = codec->height;
            self.refusedWidth = codec->width;
            return AVERROR(ERANGE);
        }
        return avcodec_default_get_buffer2(codec, frame, flags);
    }

    // A frame the decoder reports damaged: refused, or used with a warning.
    void checkDamage() {
        if ((frame->flags & AV_FRAME_FLAG_CORRUPT) == 0 && frame->decode_error_flags == 0) return;
        if (refuseDamaged) {
            av_frame_unref(frame);
            throw DamagedInput("'" + source + "' is damaged: the decoder found errors in a frame");
        }
        if (!std::exchange(warnedDamaged, true)) {
            KVO_LOG_WARNING(kLogger, "VideoReader: " << log::clientTextForLog(source)
                                                     << " has damaged frames, used as the decoder concealed them");
        }
    }
};

VideoReader::VideoReader(const std::string& source, const Options& options)
    : stop_(options.stop), impl_(std::make_unique<Impl>()) {
    const bool isStream = options.isStream;
    routeLibraryLogs();
    Impl& s = *impl_;
    s.source = source;
    s.isStream = isStream;
    s.limits = pictureLimits();

    std::string url;
    bool stillPicture = false;
    const AVInputFormat* forced = nullptr;
    AVDictionary* settings = nullptr;
    if (isStream) {
        checkStreamAddress(source);
        url = source;
        av_dict_set(&settings, "protocol_whitelist", kStreamProtocols, 0);
    } else {
        // Opened here, not by the file protocol, so a FIFO cannot block the
        // opening and a stop ends a slow read. The name still says "file:",
        // so a path with a colon names no other protocol should a demuxer
        // open it again.
        s.file = std::make_unique<FileInput>(source, AVIOInterruptCB{interruptCallback, this});
        stillPicture = s.checkHeader();
        url = "file:" + source;
        av_dict_set(&settings, "protocol_whitelist", "file", 0);
        av_dict_set(&settings, "format_whitelist", kFileFormats, 0);
        if (isStillImage(source)) {
            forced = av_find_input_format("image2");
            // A still image, not a numbered sequence: '%' in the name is literal.
            av_dict_set(&settings, "pattern_type", "none", 0);
        }
    }
    s.format = avformat_alloc_context();
    if (!s.format) {
        av_dict_free(&settings);
        throw Exception("out of memory opening '" + source + "'");
    }
    s.format->interrupt_callback = {interruptCallback, this};
    if (s.file) {
        s.format->pb = s.file->io();
        s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    const int opened = avformat_open_input(&s.format, url.c_str(), forced, &settings);
    av_dict_free(&settings);
    if (opened < 0) s.fail("cannot open", opened);

    s.refuseDamaged = options.refuseDamaged;
    // Sizes the container declares; a refused probe below would forget them.
    s.checkDeclaredSizes();
    // Finding the stream parameters decodes a frame where the container
    // does not give them, as for a still picture, in buffers of the
    // library's own: held to the limit, so it gives up on a larger picture,
    // which the decoder below then refuses naming its size. A still
    // picture's probe is held to as many pixels as the decoded bytes allow
    // in the widest pixel format (a 16-bit PNG with alpha); its decoder does
    // without what the probe gives up on, as some video decoders do not.
    const std::int64_t probePixels = stillPicture
                                         ? std::min(s.limits.maxPixels, decodedByteLimit(s.limits) / kWidestPixelBytes)
                                         : s.limits.maxPixels;
    std::vector<AVDictionary*> probing(s.format->nb_streams, nullptr);
    for (AVDictionary*& streamOptions : probing) av_dict_set_int(&streamOptions, "max_pixels", probePixels, 0);
    const int found = avformat_find_stream_info(s.format, probing.data());
    for (AVDictionary*& streamOptions : probing) av_dict_free(&streamOptions);
    if (found < 0) s.fail("cannot read", found);
    const AVCodec* decoder = nullptr;
    s.streamIndex = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (s.streamIndex < 0) s.fail("no decodable video in", s.streamIndex);
    for (unsigned i = 0; i < s.format->nb_streams; ++i) {
        if (static_cast<int>(i) != s.streamIndex) s.format->streams[i]->discard = AVDISCARD_ALL;
    }
    s.checkDeclaredSizes();
    AVStream* stream = s.format->streams[s.streamIndex];
    s.timeBase = stream->time_base;
    s.frameRate = av_guess_frame_rate(s.format, stream, nullptr);

    s.codec = avcodec_alloc_context3(decoder);
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    if (!s.codec || !s.packet || !s.frame) throw Exception("out of memory opening '" + source + "'");
    if (options.convertThreads > 0) {
        s.ahead = std::make_unique<ConvertAhead>(options.convertThreads, source);
    } else {
        s.converter = std::make_unique<BgrConverter>(s.frames);
    }
    if (const int rc = avcodec_parameters_to_context(s.codec, stream->codecpar); rc < 0) s.fail("cannot decode", rc);
    s.codec->thread_count = std::max(0, options.decodeThreads);
    s.codec->opaque = &s;
    s.codec->get_buffer2 = &Impl::frameBuffer;
    if (!sizedAtBuffer(decoder->id)) s.codec->max_pixels = libraryBound(s.limits);
    if (s.refuseDamaged) s.codec->err_recognition |= kStrictChecks;
    if (const int rc = avcodec_open2(s.codec, decoder, nullptr); rc < 0) s.fail("cannot decode", rc);
    KVO_LOG_DETAIL(kLogger, "VideoReader: opened " << log::clientTextForLog(source) << " " << s.codec->width << "x"
                                                   << s.codec->height << " time base " << s.timeBase.num << "/"
                                                   << s.timeBase.den);
}

VideoReader::~VideoReader() = default;

std::int64_t VideoReader::frameTicks() const {
    const Impl& s = *impl_;
    if (s.frameRate.num <= 0 || s.frameRate.den <= 0 || s.timeBase.num <= 0) return 1;
    return std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(s.frameRate), s.timeBase));
}

bool VideoReader::decode(std::int64_t& ticks) {
    Impl& s = *impl_;
    while (!interrupted()) {
        const int received = avcodec_receive_frame(s.codec, s.frame);
        if (received == 0) {
            s.checkDamage();
            ticks = s.frame->best_effort_timestamp;
            if (ticks == AV_NOPTS_VALUE) ticks = s.frame->pts;
            if (ticks == AV_NOPTS_VALUE) ticks = s.lastTicks == AV_NOPTS_VALUE ? 0 : s.lastTicks + frameTicks();
            s.lastTicks = ticks;
            return true;
        }
        if (received == AVERROR_EOF) return false;
        if (received != AVERROR(EAGAIN)) s.failDecoding(received);
        if (s.draining) return false;

        const int rc = av_read_frame(s.format, s.packet);
        if (rc == AVERROR_EOF) {
            s.draining = true;
            avcodec_send_packet(s.codec, nullptr);
            continue;
        }
        if (rc == AVERROR_EXIT || interrupted()) return false;
        if (rc < 0) s.fail("cannot read", rc);
        if (s.packet->stream_index != s.streamIndex) {
            av_packet_unref(s.packet);
            continue;
        }
        const int sent = avcodec_send_packet(s.codec, s.packet);
        av_packet_unref(s.packet);
        if (sent == AVERROR_INVALIDDATA && s.isStream) {
            // Live streams lose packets; the decoder recovers at the next key frame.
            KVO_LOG_WARNING(kLogger, "VideoReader: skipped a damaged packet of " << log::clientTextForLog(s.source));
            continue;
        }
        if (sent < 0) s.failDecoding(sent);
    }
    return false;
}

bool VideoReader::read(Frame& out) {
    Impl& s = *impl_;
    out.timeBase = {s.timeBase.num, s.timeBase.den};
    if (!s.ahead) {
        if (!decode(out.ticks)) return false;
        out.image = s.converter->convert(*s.frame, s.source);
        av_frame_unref(s.frame);
        return true;
    }
    // Keeps the converting threads fed: the frame decoded here is converted
    // while the reader takes an earlier one. The first call fills the window.
    while (!s.readAheadFailure && !s.ahead->full()) {
        std::int64_t ticks = 0;
        try {
            if (!decode(ticks)) break;
        } catch (...) {
            // Belongs after the frames decoded before it.
            s.readAheadFailure = std::current_exception();
            break;
        }
        s.ahead->start(*s.frame, ticks);
    }
    if (s.ahead->underWay() == 0) {
        if (s.readAheadFailure) std::rethrow_exception(std::exchange(s.readAheadFailure, nullptr));
        return false;
    }
    out.image = s.ahead->finish(out.ticks);
    return true;
}

}  // namespace kvo::ffmpeg
