// One JPEG file at the configured quality, its failure logged and replied.
#pragma once

#include <functional>
#include <string>

#include "kvo/image/Mat.hpp"

// Sends a job's "failed" progress with the given message; the job passes its
// reply door's sendFailed.
using FailureReply = std::function<void(const std::string& msg)>;

// How a written file is named in logs and in the failure message.
struct JpegFileLabel {
    const char* pathName;  // "path" -> "path=<path>"
    const char* what;      // "thumbnail" -> "FAILED to write thumbnail to ..."
};

// Writes `image` to `path` as JPEG at the configured image quality. On a
// platform failure logs "<logPrefix>: kvo::ffmpeg::writeImage FAILED for
// <pathName>=<path>  kvo::Exception exc: ...", replies "FAILED to write <what>
// to <pathName>=<path>" through `sendFailure` and returns false. Throws only
// what `sendFailure` throws. Runs on the caller's thread.
bool writeJpegFile(const kvo::Mat& image, const std::string& path, const JpegFileLabel& label,
                   const std::string& logPrefix, const FailureReply& sendFailure);
