// The job factory: the only file under server/ that includes jobs/.
#include "server/jobs/createJob.h"

#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "jobs/face/PplnWrapFaceTrain.h"
#include "jobs/face/PplnWrapRecoFace.h"
#include "server/jobs/pipelineTypes.h"

std::shared_ptr<PplnWrap> createJobForPipelineType(const std::shared_ptr<RequestInfo>& request) {
    const std::string& type = request->pipelineType;
    if (type == kPipelineTypeVideoDetectAnalyze) return std::make_shared<PplnWrapDetectAnalyze>(request);
    if (type == kPipelineTypeRecoFace) return std::make_shared<PplnWrapRecoFace>(request);
    if (type == kPipelineTypeRecoAddFaces) return std::make_shared<PplnWrapFaceTrain>(request);
    return nullptr;
}
