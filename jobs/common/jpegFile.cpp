// JPEG files at the configured quality, their failures logged and replied; one encode of a frame for many files.
#include "jobs/common/jpegFile.h"

#include "kvo/core/Exception.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"

static const char* const kLogger = "root";

namespace {

// Runs `write`, logging and replying a platform failure under the file's label.
template <class Write>
bool attempt(const std::string& path, const JpegFileLabel& label, const std::string& logPrefix,
             const FailureReply& sendFailure, Write write) {
    // Only kvo::Exception is turned into a logged and replied failure with a false result.
    try {
        write();
    } catch (const kvo::Exception& exc) {
        // The path and the exception text pass through clientTextForLog before they reach the log.
        // The reply sent through sendFailure carries the path unchanged.
        KVO_LOG_ERROR(kLogger, logPrefix << ": kvo::ffmpeg::writeImage FAILED for " << label.pathName << "="
                                         << kvo::log::clientTextForLog(path)
                                         << "  kvo::Exception exc: " << kvo::log::clientTextForLog(exc.what()));
        sendFailure(std::string("FAILED to write ") + label.what + " to " + label.pathName + "=" + path);
        return false;
    }
    return true;
}

}  // namespace

const kvo::ffmpeg::ImageFileBytes& FrameJpeg::of(const kvo::Mat& frame) {
    const int quality = configValue(configKeys::kImageQuality);
    // Reuse needs the same pixel pointer, the same size and the same quality. That pointer test
    // only means the same pixels because handed-in frames never change. An empty frame always
    // fails the test and is encoded again.
    const bool same = !frame.empty() && frame.data() == frame_.data() && frame.rows() == frame_.rows() &&
                      frame.cols() == frame_.cols() && quality == quality_;
    if (!same) {
        // Forgotten first, so a failed encode leaves nothing stale behind.
        frame_ = kvo::Mat();
        // encodeImage may throw. frame_ and quality_ are set only after it returns, so the cache
        // never pairs a frame with another frame's bytes.
        bytes_ = kvo::ffmpeg::encodeImage(frame, quality, kvo::ffmpeg::kImageJpeg);
        frame_ = frame;
        quality_ = quality;
    }
    return bytes_;
}

bool writeJpegFile(const kvo::Mat& image, const std::string& path, const JpegFileLabel& label,
                   const std::string& logPrefix, const FailureReply& sendFailure) {
    return attempt(path, label, logPrefix, sendFailure, [&] {
        // The quality is read at each call, not once.
        kvo::ffmpeg::writeImage(path, image, configValue(configKeys::kImageQuality), kvo::ffmpeg::kImageJpeg);
    });
}

bool writeJpegFile(FrameJpeg& encoded, const kvo::Mat& frame, const std::string& path, const JpegFileLabel& label,
                   const std::string& logPrefix, const FailureReply& sendFailure) {
    // Whatever encoded.of throws is thrown inside this lambda. So attempt logs and replies an
    // encoder failure just like a failed file write, and the log line still names writeImage.
    return attempt(path, label, logPrefix, sendFailure, [&] { kvo::ffmpeg::writeImageFile(path, encoded.of(frame)); });
}
