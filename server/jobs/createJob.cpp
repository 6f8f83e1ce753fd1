// The one place in the server that knows the job classes.
#include "PipelinePool.h"
#include "PplnWrapDetectAnalyze.h"
#include "pipelineTypes.h"

std::shared_ptr<PplnWrap> createJobForPipelineType(const std::shared_ptr<RequestInfo>& request) {
    const std::string& type = request->pipelineType;
    if (type == kPipelineTypeVideoDetectAnalyze) return std::make_shared<PplnWrapDetectAnalyze>(request);
    return nullptr;
}
