// JPEG files at the configured quality, their failures logged and replied; one encode of a frame for many files.
#pragma once

#include <string>

#include "jobs/common/failureReply.h"
#include "kvo/image/Mat.hpp"
#include "kvo/videoio/writeImage.hpp"

// How a written file is named in logs and in the failure message.
struct JpegFileLabel {
    const char* pathName;  // "path" -> "path=<path>"
    const char* what;      // "thumbnail" -> "FAILED to write thumbnail to ..."
};

// The JPEG file of the frame encoded last, kept so that every file that shows
// one frame costs one encode. Frames must not change once handed in, as
// decoded frames never do. One thread at a time.
class FrameJpeg {
public:
    // The file bytes of `frame` at the configured image quality, encoded now
    // only when `frame` shares no pixels with the frame encoded last or the
    // quality has changed. Throws kvo::Exception from the encoder.
    const kvo::ffmpeg::ImageFileBytes& of(const kvo::Mat& frame);

private:
    // Held so its buffer cannot be reused for another frame while its bytes are kept.
    kvo::Mat frame_;
    int quality_ = 0;
    kvo::ffmpeg::ImageFileBytes bytes_;
};

// Writes `image` to `path` as JPEG at the configured image quality. On a
// platform failure logs "<logPrefix>: kvo::ffmpeg::writeImage FAILED for
// <pathName>=<path>  kvo::Exception exc: ...", replies "FAILED to write <what>
// to <pathName>=<path>" through `sendFailure` and returns false. Throws only
// what `sendFailure` throws. Runs on the caller's thread.
bool writeJpegFile(const kvo::Mat& image, const std::string& path, const JpegFileLabel& label,
                   const std::string& logPrefix, const FailureReply& sendFailure);

// The same for `frame`, encoded through `encoded` (so at most once for
// several files showing it).
bool writeJpegFile(FrameJpeg& encoded, const kvo::Mat& frame, const std::string& path, const JpegFileLabel& label,
                   const std::string& logPrefix, const FailureReply& sendFailure);
