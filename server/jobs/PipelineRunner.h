#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "RequestInfo.h"

// Runs one request on a worker thread. Each worker owns one runner.
class PipelineRunner {
public:
    // True when the request ran to completion; `result` may receive a result
    // document or a failure description.
    bool Run(std::shared_ptr<RequestInfo> request, nlohmann::json& result);
};
