#include <filesystem>
#include <locale>
#include <sstream>

#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

namespace {

// A float as a default-formatted stream writes it: "100", "0.5", "1e-05".
std::string floatText(float value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? ", " : "") + pieces[i];
    return text;
}

bool pathExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// A stream address names no file, so there is nothing to look for.
bool isStreamAddress(const std::string& videoType, const std::string& path) {
    return videoType == "stream" && path.find("://") != std::string::npos;
}

}  // namespace

bool PplnWrapDetectAnalyze::setParams() {
    const std::string& videoType = _requestInfo->getString("videoType");
    const std::string videoPath = unescapeURL(_requestInfo->getString("videoPath"));
    if (!isStreamAddress(videoType, videoPath) && !pathExists(videoPath)) {
        KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze::setParams: DOES NOT EXIST videoPath=" << videoPath);
        sendFailure("Video path does not exist");
        return false;
    }
    const std::string& thumbsPath = _requestInfo->getString("outputThumbsPath");
    if (!thumbsPath.empty() && !pathExists(thumbsPath)) {
        sendFailure("Thumbnails path does not exist: " + thumbsPath);
        return false;
    }

    const std::string sizeText = floatText(_requestInfo->getFloat("sizeThreshold"));
    std::string rateText = floatText(_requestInfo->getFloat("targetRate"));
    const std::string confidenceText = floatText(_requestInfo->getFloat("detConfThreshold"));
    const std::string& trackerType = _requestInfo->getString("trackerType");
    const std::string enabledClasses = "[ " + joined(_requestInfo->getListString("detectionTypes")) + " ]";
    const std::string labelGroups = "[ " + joined(stringSplit(_regionLabelGroups, ',')) + "]";
    if (videoType == "image") {
        // A still image has no rate to thin out.
        rateText = "0";
        KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.setParams: "
                                  << "targetRate adjusted to "
                                  << "0");
    }

    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.setParams: ssDetConfThresh="
                              << confidenceText << "  trackerType=" << trackerType << "  sizeThreshold=" << sizeText
                              << "  targetRate=" << rateText << "  videoPath=" << videoPath
                              << "  labelGroups=" << labelGroups << "  ssTypes=" << enabledClasses);

    _pipelineConfig.applyParameters({{"VIDEO_IN", videoPath},
                                     {"enabledClasses", enabledClasses},
                                     {"sizeThreshold", sizeText},
                                     {"targetRate", rateText},
                                     {"confidenceThreshold", confidenceText},
                                     {"labelGroups", labelGroups}});
    return true;
}
