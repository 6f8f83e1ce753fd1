// The pool of jobs: running ones per worker, idle reusable ones between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/jobs/PplnWrap.h"
#include "server/messaging/RequestInfo.h"

// Creates the job that serves a request's pipeline type; empty when no job
// class serves it.
using JobFactory = std::function<std::shared_ptr<PplnWrap>(const std::shared_ptr<RequestInfo>&)>;

// The jobs handed out to workers (running) and the reusable ones kept between
// requests (idle). Lock order: the pool lock, then a job's _mutex.
class PipelinePool {
public:
    explicit PipelinePool(JobFactory factory);
    // The process-wide pool. It creates no job until main has given it the
    // factory that knows the job classes (SetJobFactory).
    static PipelinePool& Instance();
    // Replaces the job factory; any thread, but meant for start-up.
    void SetJobFactory(JobFactory factory);

    // An idle job that accepts the request, or a new one with its
    // configuration loaded; empty on failure, and for a request a cancel
    // claimed before it (RequestInfo::claimStart, under the pool lock, so a
    // cancel that finds the request claimed finds its job here).
    std::shared_ptr<PplnWrap> GetPipeline(std::shared_ptr<RequestInfo> request);
    // Takes a job back: a reusable one joins the idle list, which keeps at
    // most MaxIdlePipelines jobs holding at most MaxIdlePipelinesMemoryMB
    // together (the least recently used go, with their pipelines); any other
    // is dropped.
    void ReturnPipeline(std::shared_ptr<PplnWrap> wrapper);
    // The first running job of the cancel's own client that it targets,
    // among those whose request arrived before the cancel.
    std::shared_ptr<PplnWrap> FindExistingPipeline(std::shared_ptr<RequestInfo> request);
    // Asks every running job of that client whose request arrived before
    // `arrivedBefore` to stop; the number asked.
    int32_t StopRunningPipelines(const std::string& clientKey, std::uint64_t arrivedBefore = UINT64_MAX);

    std::size_t CountRunning();
    std::size_t CountIdle();

private:
    std::shared_ptr<PplnWrap> findAndRemoveIdle(const std::shared_ptr<RequestInfo>& request);
    std::shared_ptr<PplnWrap> findRunning(const std::shared_ptr<RequestInfo>& request);
    void addToRunning(std::shared_ptr<PplnWrap> wrapper);
    void addToIdle(std::shared_ptr<PplnWrap> wrapper);
    // Removes idle jobs beyond the configured limits, least recently used first; under poolMutex.
    std::vector<std::shared_ptr<PplnWrap>> dropLeastRecentlyUsedIdle();
    void removeFromPool(const std::shared_ptr<PplnWrap>& wrapper);

    JobFactory factory;
    std::recursive_mutex poolMutex;
    std::list<std::shared_ptr<PplnWrap>> listPipelinesIdle;
    std::list<std::shared_ptr<PplnWrap>> listPipelinesRunning;
};
