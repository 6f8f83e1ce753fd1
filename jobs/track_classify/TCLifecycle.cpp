// STUB: replaced by the lifecycle work.
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "server/VexaConfig.h"

PplnWrapTrackObjectsClassify::PplnWrapTrackObjectsClassify(std::shared_ptr<RequestInfo> requestInfo)
    : PplnWrap(std::move(requestInfo)),
      _thresholdMMCColor(configValue(configKeys::kThresholdMMCColor)),
      _thresholdMMCMakeModel(configValue(configKeys::kThresholdMMCMakeModel)),
      _thresholdLPregion(configValue(configKeys::kThresholdLPregion)) {}
PplnWrapTrackObjectsClassify::~PplnWrapTrackObjectsClassify() = default;
const char* PplnWrapTrackObjectsClassify::logName() const { return "PplnWrapTrackObjectsClassify"; }
bool PplnWrapTrackObjectsClassify::CreatePipeline() { return true; }
bool PplnWrapTrackObjectsClassify::Start() { return false; }
bool PplnWrapTrackObjectsClassify::Stop() { return false; }
bool PplnWrapTrackObjectsClassify::Wait(nlohmann::json&) { return false; }
bool PplnWrapTrackObjectsClassify::MatchesRequestInfo(std::shared_ptr<RequestInfo>) { return false; }
bool PplnWrapTrackObjectsClassify::setParams() { return false; }
