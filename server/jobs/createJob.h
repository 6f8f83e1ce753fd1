// The job factory: the one place in the server that knows the job classes.
#pragma once

#include <memory>

#include "server/jobs/PplnWrap.h"
#include "server/messaging/RequestInfo.h"

// The job that serves the request's pipeline type, not yet configured; empty
// when no job class serves it. Any thread.
std::shared_ptr<PplnWrap> createJobForPipelineType(const std::shared_ptr<RequestInfo>& request);
