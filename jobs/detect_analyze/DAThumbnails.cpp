#include <string>

#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "kvo/core/Exception.hpp"
#include "kvo/log/log.hpp"
#include "kvo/videoio/writeImage.hpp"
#include "server/VexaConfig.h"

static const char* const kLogger = "root";

namespace {

const int kImageFileTypeJpeg = 0;

int imageQuality() { return configValue(configKeys::kImageQuality); }

}  // namespace

bool PplnWrapDetectAnalyze::rewriteThumbnail(const kvo::Mat& frame, const std::shared_ptr<DATrackedObject>& track,
                                             std::int64_t n) {
    const std::string& folder = _requestInfo->getString("outputThumbsPath");
    if (folder.empty()) {
        KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.rewriteThumbnail: skipped");
        return true;
    }
    std::string path = folder + "/" + track->uid + ".jpg";
    const std::string pathFullFrame = folder + "/" + "frame_" + track->uid + ".jpg";
    if (n > 0) {
        path = folder + "/" + track->uid + "." + std::to_string(n) + ".jpg";
        KVO_LOG_WARNING(kLogger, "PplnWrapDetectAnalyze.rewriteThumbnail: OVERRIDE path=" << path);
    }
    const kvo::Mat& crop = track->cropAtBestFrame;
    if (static_cast<unsigned>(crop.rows()) <= 2 || static_cast<unsigned>(crop.cols()) <= 2) {
        KVO_LOG_WARNING(kLogger,
                        "PplnWrapDetectAnalyze.rewriteThumbnail: SKIP id=" << track->trackID << "  path=" << path);
        return false;
    }
    const int quality = imageQuality();

    KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.rewriteThumbnail: id=" << track->trackID << "  path=" << path);
    try {
        kvo::ffmpeg::writeImage(path, crop, quality, kImageFileTypeJpeg);
    } catch (const kvo::Exception& exc) {
        KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.rewriteThumbnail: kvo::ffmpeg::writeImage FAILED for path="
                                   << path << "  kvo::Exception exc: " << exc);
        sendFailure("FAILED to write thumbnail to path=" + path);
        return false;
    }

    KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.rewriteThumbnail: id=" << track->trackID
                                                                          << "  pathFullFrame=" << pathFullFrame);
    try {
        kvo::ffmpeg::writeImage(pathFullFrame, frame, quality, kImageFileTypeJpeg);
    } catch (const kvo::Exception& exc) {
        KVO_LOG_ERROR(kLogger,
                      "PplnWrapDetectAnalyze.rewriteThumbnail: kvo::ffmpeg::writeImage FAILED for pathFullFrame="
                          << pathFullFrame << "  kvo::Exception exc: " << exc);
        sendFailure("FAILED to write frame to pathFullFrame=" + pathFullFrame);
        return false;
    }
    return true;
}
