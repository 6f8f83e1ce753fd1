// One request run on a worker thread: ping, cancel, or a job from the pool.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "server/jobs/PipelinePool.h"
#include "server/messaging/RequestInfo.h"

// Runs one request on a worker thread: answers "ping", carries out "cancel",
// and runs every other request as a job from the pool. Each worker owns one;
// the hub keeps one more for the pings its connection loops answer, which
// they share: a ping touches nothing of the runner but its log line.
class PipelineRunner {
public:
    explicit PipelineRunner(PipelinePool& pool = PipelinePool::Instance());

    // True when the request succeeded; `result` (null on entry) may receive a
    // result document or a failure description.
    bool Run(std::shared_ptr<RequestInfo> request, nlohmann::json& result);

private:
    bool RunCancel(const std::shared_ptr<RequestInfo>& request, const std::string& runInfo);
    bool RunJob(const std::shared_ptr<RequestInfo>& request, nlohmann::json& result, const std::string& runInfo);

    PipelinePool& pool;
};
