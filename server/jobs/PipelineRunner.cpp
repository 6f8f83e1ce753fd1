#include "PipelineRunner.h"

#include "ProtocolConstants.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

bool PipelineRunner::Run(std::shared_ptr<RequestInfo> request, nlohmann::json& result) {
    (void)result;
    if (!request) return false;
    if (request->pipelineType == kMsgTypePing) return true;
    // Job types are served by the job pool once it exists.
    KVO_LOG_ERROR(kLogger, "PipelineRunner.Run: UNSUPPORTED pipelineType=" << request->pipelineType
                                                                          << "  requestID=" << request->requestID);
    return false;
}
