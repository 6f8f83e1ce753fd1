// STUB: replaced by the documents work.
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"

bool PplnWrapTrackObjectsClassify::jsonifyForEventArchive(nlohmann::json&, const TrackedObject&) { return false; }
bool PplnWrapTrackObjectsClassify::buildOutputJson(std::string&) { return false; }
std::string PplnWrapTrackObjectsClassify::getOutFilePath() const { return {}; }
