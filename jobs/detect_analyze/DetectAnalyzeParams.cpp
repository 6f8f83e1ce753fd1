// The request's paths checked and its parameters applied to the pipeline.
#include "jobs/common/videoFile.h"
#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "kvo/engine/ValueText.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/fileSystem.h"

static const char* const kLogger = "root";

namespace {

// Puts ", " only between pieces, never at the ends, so {"LP", "Face"} gives "LP, Face" and an
// empty list gives "".
std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? ", " : "") + pieces[i];
    return text;
}

// A stream address names no file, so there is nothing to look for.
bool isStreamAddress(const std::string& videoType, const std::string& path) {
    // The file check is skipped only for the "stream" type with a "://" in the path. A stream type
    // with a plain path is still checked as a file.
    return videoType == "stream" && path.find("://") != std::string::npos;
}

}  // namespace

bool PplnWrapDetectAnalyze::setParams() {
    const std::string& videoType = _requestInfo->getString("videoType");
    // Unescaped once here, so the file check, the log and the VIDEO_IN parameter all see the same
    // path.
    const std::string videoPath = unescapeURL(_requestInfo->getString("videoPath"));
    // On failure checkVideoFile reports through sendFailed, and Start then fails without touching
    // the pipeline.
    if (!isStreamAddress(videoType, videoPath) &&
        !checkVideoFile(videoPath, "PplnWrapDetectAnalyze::setParams",
                        [this](const std::string& msg) { sendFailed(msg); })) {
        return false;
    }
    const std::string& thumbsPath = _requestInfo->getString("outputThumbsPath");
    // An empty thumbnails path means no thumbnails were asked for. Any other path must already
    // exist.
    if (!thumbsPath.empty() && !pathExists(thumbsPath)) {
        sendFailed("Thumbnails path does not exist: " + thumbsPath);
        return false;
    }

    const std::string sizeText = kvo::valueText::formatFloat(_requestInfo->getFloat("sizeThreshold"));
    std::string rateText = kvo::valueText::formatFloat(_requestInfo->getFloat("targetRate"));
    const std::string confidenceText = kvo::valueText::formatFloat(_requestInfo->getFloat("detConfThreshold"));
    const std::string& trackerType = _requestInfo->getString("trackerType");
    const std::string enabledClasses = "[ " + joined(_requestInfo->getListString("detectionTypes")) + " ]";
    // The configured groups are split on commas and rejoined with ", ". Example: "a,b" gives "[ a,
    // b]".
    const std::string labelGroups = "[ " + joined(stringSplit(_regionLabelGroups, ',')) + "]";
    // The rate is replaced after formatting, so both the log line and the applied parameters show
    // "0".
    if (videoType == "image") {
        // A still image has no rate to thin out.
        rateText = "0";
        KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.setParams: "
                                  << "targetRate adjusted to "
                                  << "0");
    }

    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.setParams: ssDetConfThresh="
                              << confidenceText << "  trackerType=" << trackerType << "  sizeThreshold=" << sizeText
                              << "  targetRate=" << rateText << "  videoPath=" << kvo::log::clientTextForLog(videoPath)
                              << "  labelGroups=" << labelGroups
                              << "  ssTypes=" << kvo::log::clientTextForLog(enabledClasses));

    // Reached only after every check passed; on any earlier return the pipeline configuration is
    // left as it was.
    _pipelineConfig.applyParameters({{"VIDEO_IN", videoPath},
                                     {"enabledClasses", enabledClasses},
                                     {"sizeThreshold", sizeText},
                                     {"targetRate", rateText},
                                     {"confidenceThreshold", confidenceText},
                                     {"labelGroups", labelGroups}});
    return true;
}
