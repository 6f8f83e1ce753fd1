// The main pipeline's parameters of a track-and-classify request.
#pragma once

#include <map>
#include <string>

#include "server/messaging/RequestInfo.h"

namespace tc {

// "VIDEO_IN" (the unescaped "videoPath"), "enabledClasses" ("[ a, b ]" of
// "detectionTypes"; "[  ]" when empty), "sizeThreshold" and
// "confidenceThreshold" (the floats as a stream prints them: 100, 0.35, 0)
// and "trackerType" (unchanged). Missing elements read as empty or 0. Any
// thread.
std::map<std::string, std::string> mainPipelineParameters(const RequestInfo& request);

}  // namespace tc
