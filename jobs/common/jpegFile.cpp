// One JPEG file at the configured quality, its failure logged and replied.
#include "jobs/common/jpegFile.h"

#include "kvo/core/Exception.hpp"
#include "kvo/log/log.hpp"
#include "kvo/videoio/writeImage.hpp"
#include "server/VexaConfig.h"

static const char* const kLogger = "root";

bool writeJpegFile(const kvo::Mat& image, const std::string& path, const JpegFileLabel& label,
                   const std::string& logPrefix, const FailureReply& sendFailure) {
    try {
        kvo::ffmpeg::writeImage(path, image, configValue(configKeys::kImageQuality), kvo::ffmpeg::kImageJpeg);
    } catch (const kvo::Exception& exc) {
        KVO_LOG_ERROR(kLogger, logPrefix << ": kvo::ffmpeg::writeImage FAILED for " << label.pathName << "=" << path
                                         << "  kvo::Exception exc: " << exc);
        sendFailure(std::string("FAILED to write ") + label.what + " to " + label.pathName + "=" + path);
        return false;
    }
    return true;
}
