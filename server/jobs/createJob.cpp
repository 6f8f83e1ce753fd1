// The job factory: the only file under server/ that includes jobs/.
#include "server/jobs/createJob.h"

#include <map>
#include <string>

#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "jobs/face/PplnWrapFaceTrain.h"
#include "jobs/face/PplnWrapRecoFace.h"
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "server/jobs/pipelineTypes.h"

namespace {

using MakeJob = std::shared_ptr<PplnWrap> (*)(const std::shared_ptr<RequestInfo>&);

template <class Job>
std::shared_ptr<PplnWrap> makeJob(const std::shared_ptr<RequestInfo>& request) {
    return std::make_shared<Job>(request);
}

}  // namespace

std::shared_ptr<PplnWrap> createJobForPipelineType(const std::shared_ptr<RequestInfo>& request) {
    // Built on first use: the type names live in another file's static storage.
    static const std::map<std::string, MakeJob> kJobs = {
        {kPipelineTypeVideoDetectAnalyze, makeJob<PplnWrapDetectAnalyze>},
        {kPipelineTypeRecoFace, makeJob<PplnWrapRecoFace>},
        {kPipelineTypeRecoAddFaces, makeJob<PplnWrapFaceTrain>},
        {kPipelineTypeVideoTrackObjectsClassify, makeJob<PplnWrapTrackObjectsClassify>},
    };
    const auto found = kJobs.find(request->pipelineType);
    return found == kJobs.end() ? nullptr : found->second(request);
}
