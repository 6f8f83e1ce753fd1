// STUB: replaced by the lifecycle work.
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"

void PplnWrapTrackObjectsClassify::OutputReader() {}
bool PplnWrapTrackObjectsClassify::runSubpipelineMMC(const kvo::Mat&, const ClassSelection&, MMCResults&) {
    return false;
}
bool PplnWrapTrackObjectsClassify::runSubpipelineLPR(const kvo::Mat&, const ClassSelection&, LPRResults&) {
    return false;
}
bool PplnWrapTrackObjectsClassify::runSubpipelineFace(const kvo::Mat&, const ClassSelection&, FaceResults&) {
    return false;
}
