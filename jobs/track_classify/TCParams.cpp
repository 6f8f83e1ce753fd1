// The main pipeline's parameters of a track-and-classify request.
#include "jobs/track_classify/TCParams.h"

#include <cstddef>
#include <vector>

#include "kvo/engine/ValueText.hpp"
#include "server/jobs/PplnWrap.h"

namespace tc {

namespace {

// Example: {"car", "face"} gives "[ " + "car" + ", face" + " ]", that is "[ car, face ]". An empty
// list gives "[  ]".
std::string classListText(const std::vector<std::string>& names) {
    std::string text = "[ ";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text + " ]";
}

}  // namespace

// The two floats are formatted with kvo::valueText::formatFloat. "detConfThreshold" is renamed to
// "confidenceThreshold", and "videoPath" is URL-unescaped into "VIDEO_IN".
std::map<std::string, std::string> mainPipelineParameters(const RequestInfo& request) {
    return {{"VIDEO_IN", PplnWrap::unescapeURL(request.getString("videoPath"))},
            {"enabledClasses", classListText(request.getListString("detectionTypes"))},
            {"sizeThreshold", kvo::valueText::formatFloat(request.getFloat("sizeThreshold"))},
            {"trackerType", request.getString("trackerType")},
            {"confidenceThreshold", kvo::valueText::formatFloat(request.getFloat("detConfThreshold"))}};
}

}  // namespace tc
