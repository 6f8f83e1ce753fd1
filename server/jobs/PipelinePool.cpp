// The pool of jobs: handing out, reusing, finding cancel targets, giving back.
#include "server/jobs/PipelinePool.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"

// Keeps the process's jobs in two lists, running and idle, guarded by one recursive mutex.
// GetPipeline claims the request's start, then reuses the first idle job that matches it or
// creates one through the factory, and puts it on the running list. ReturnPipeline takes it off
// that list and either keeps it idle, trimmed by count and memory, or lets it go.
// FindExistingPipeline and StopRunningPipelines scan the running list for a cancel's targets,
// matching on client key and arrival.
static const char* const kLogger = "root";

PipelinePool::PipelinePool(JobFactory factory_) : factory(std::move(factory_)) {}

PipelinePool& PipelinePool::Instance() {
    // Never deleted, so no destructor runs at process exit. It starts with no factory, so every
    // new job fails until SetJobFactory is called.
    static PipelinePool* pool = new PipelinePool(nullptr);  // lives as long as the workers
    return *pool;
}

void PipelinePool::SetJobFactory(JobFactory factory_) {
    std::lock_guard lock(poolMutex);
    factory = std::move(factory_);
}

std::shared_ptr<PplnWrap> PipelinePool::GetPipeline(std::shared_ptr<RequestInfo> request) {
    std::lock_guard lock(poolMutex);
    // A cancel that claimed the request first makes this return empty. RunJob then tells that case
    // apart through cancelledBeforeStart.
    if (!request->claimStart()) {
        KVO_LOG_INFO(kLogger, "PipelinePool.GetPipeline: cancelled before it started");
        return nullptr;
    }
    // The idle job is rebound to the new request before it joins the running list, so findRunning
    // checks cancels against the request it now serves.
    if (std::shared_ptr<PplnWrap> idle = findAndRemoveIdle(request)) {
        KVO_LOG_INFO(kLogger, "PipelinePool.GetPipeline: findAndRemoveIdle success  sizeIdle="
                                  << listPipelinesIdle.size() << "  sizeRunning=" << listPipelinesRunning.size());
        idle->SetRequestInfo(request);
        addToRunning(idle);
        return idle;
    }
    // Both a missing factory and a factory that returns empty end here.
    std::shared_ptr<PplnWrap> wrapper = factory ? factory(request) : nullptr;
    if (!wrapper) {
        KVO_LOG_ERROR(kLogger, "PipelinePool.GetPipeline: UNKOWN pipelineType=" << request->pipelineType);
        return nullptr;
    }
    bool created = false;
    // A throw counts as failure, like false. The job never joins the running list and is released
    // when this method returns.
    try {
        created = wrapper->CreatePipeline();
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, "PipelinePool.GetPipeline: PplnWrap.CreatePipeline threw e="
                                   << kvo::log::clientTextForLog(e.what()));
    }
    if (!created) {
        KVO_LOG_ERROR(kLogger, "PipelinePool.GetPipeline: PplnWrap.CreatePipeline FAILED");
        return nullptr;
    }
    addToRunning(wrapper);
    return wrapper;
}

void PipelinePool::ReturnPipeline(std::shared_ptr<PplnWrap> wrapper) {
    // Dropped jobs are destroyed after the lock is released: destroying one
    // stops and joins its pipeline.
    std::vector<std::shared_ptr<PplnWrap>> dropped;
    // `dropped` is declared before the lock, so it is destroyed after the lock_guard has released
    // the mutex. Swapping the two lines would stop and join pipelines while holding the pool lock.
    std::lock_guard lock(poolMutex);
    // A job missing from the running list is only logged. If it is reusable it still joins the
    // idle list.
    removeFromPool(wrapper);
    if (wrapper->IsReusable()) {
        KVO_LOG_INFO(kLogger, "PipelinePool.ReturnPipeline: isReusable addToIdle");
        addToIdle(std::move(wrapper));
        dropped = dropLeastRecentlyUsedIdle();
    } else {
        KVO_LOG_INFO(kLogger, "PipelinePool.ReturnPipeline: NOT isReusable");
    }
}

// The idle list is in order of return, so its front is the job unused longest.
std::vector<std::shared_ptr<PplnWrap>> PipelinePool::dropLeastRecentlyUsedIdle() {
    // Negative settings count as 0, and a limit of 0 drops every returned job at once. Megabytes
    // shift to bytes, so 256 becomes 268,435,456.
    const std::size_t limit = static_cast<std::size_t>(std::max(0, configValue(configKeys::kMaxIdlePipelines)));
    const std::size_t byteLimit =
        static_cast<std::size_t>(std::max(0, configValue(configKeys::kMaxIdlePipelinesMemoryMB))) << 20;
    std::size_t bytes = 0;
    for (const auto& idle : listPipelinesIdle) bytes += idle->HeldBytes();
    std::vector<std::shared_ptr<PplnWrap>> dropped;
    // Example: three idle jobs of 100 MB each, limit 2, byteLimit 256 MB. The total is 300 MB with
    // three jobs, so the front job goes. That leaves 200 MB and two jobs, and the loop stops.
    while (!listPipelinesIdle.empty() && (listPipelinesIdle.size() > limit || bytes > byteLimit)) {
        // std::min keeps the unsigned total from wrapping below zero.
        bytes -= std::min(bytes, listPipelinesIdle.front()->HeldBytes());
        dropped.push_back(std::move(listPipelinesIdle.front()));
        listPipelinesIdle.pop_front();
    }
    if (!dropped.empty()) {
        KVO_LOG_INFO(kLogger, "PipelinePool.ReturnPipeline: dropped "
                                  << dropped.size() << " least recently used idle job(s)  limit=" << limit
                                  << "  heldBytes=" << bytes << "  byteLimit=" << byteLimit);
    }
    return dropped;
}

std::shared_ptr<PplnWrap> PipelinePool::FindExistingPipeline(std::shared_ptr<RequestInfo> request) {
    std::lock_guard lock(poolMutex);
    std::shared_ptr<PplnWrap> found = findRunning(request);
    if (found) {
        KVO_LOG_INFO(kLogger, "PipelinePool.FindExistingPipeline: findRunning success");
    } else {
        KVO_LOG_WARNING(kLogger, "PipelinePool.FindExistingPipeline: findRunning NOT FOUND  listPipelinesRunning.size="
                                     << listPipelinesRunning.size());
    }
    return found;
}

int32_t PipelinePool::StopRunningPipelines(const std::string& clientKey, std::uint64_t arrivedBefore) {
    std::lock_guard lock(poolMutex);
    // Targets are collected under the lock, and Stop runs while it is still held. This follows the
    // pool-then-job lock order.
    std::list<std::shared_ptr<PplnWrap>> own;
    for (const auto& wrapper : listPipelinesRunning) {
        const auto served = wrapper->GetRequestInfo();
        // With the default bound, every running job of the client matches.
        if (served && served->clientKey == clientKey && served->arrival < arrivedBefore) own.push_back(wrapper);
    }
    KVO_LOG_INFO(kLogger, "PipelinePool::StopRunningPipelines: issuing " << own.size() << " pipeline stops ...");
    for (const auto& wrapper : own) {
        try {
            // A Stop that throws is logged and still counted, so the result is the number of jobs
            // asked to stop, not the number stopped.
            wrapper->Stop();
        } catch (const std::exception& e) {
            KVO_LOG_ERROR(kLogger,
                          "PipelinePool::StopRunningPipelines: Stop threw e=" << kvo::log::clientTextForLog(e.what()));
        }
    }
    KVO_LOG_INFO(kLogger, "PipelinePool::StopRunningPipelines: pipeline stops issued");
    return static_cast<int32_t>(own.size());
}

std::size_t PipelinePool::CountRunning() {
    std::lock_guard lock(poolMutex);
    return listPipelinesRunning.size();
}

std::size_t PipelinePool::CountIdle() {
    std::lock_guard lock(poolMutex);
    return listPipelinesIdle.size();
}

// The list is in order of return, so this takes the matching job that has sat idle longest.
std::shared_ptr<PplnWrap> PipelinePool::findAndRemoveIdle(const std::shared_ptr<RequestInfo>& request) {
    for (auto it = listPipelinesIdle.begin(); it != listPipelinesIdle.end(); ++it) {
        if ((*it)->MatchesRequestInfo(request)) {
            std::shared_ptr<PplnWrap> found = *it;
            listPipelinesIdle.erase(it);
            return found;
        }
    }
    return nullptr;
}

// Only a job of the cancel's own client, sent before it, can be its target.
std::shared_ptr<PplnWrap> PipelinePool::findRunning(const std::shared_ptr<RequestInfo>& request) {
    for (const auto& wrapper : listPipelinesRunning) {
        const auto served = wrapper->GetRequestInfo();
        // Arrival must be strictly earlier than the cancel's bound, so a request with equal
        // arrival is not a target.
        if (served && served->clientKey == request->clientKey && served->arrival < request->arrivalBound() &&
            wrapper->MatchesRequestInfo(request)) {
            return wrapper;
        }
    }
    return nullptr;
}

void PipelinePool::addToRunning(std::shared_ptr<PplnWrap> wrapper) {
    listPipelinesRunning.push_back(std::move(wrapper));
}

void PipelinePool::addToIdle(std::shared_ptr<PplnWrap> wrapper) { listPipelinesIdle.push_back(std::move(wrapper)); }

// Only the running list is searched. A job already idle is never removed here.
void PipelinePool::removeFromPool(const std::shared_ptr<PplnWrap>& wrapper) {
    auto found = std::find(listPipelinesRunning.begin(), listPipelinesRunning.end(), wrapper);
    if (found == listPipelinesRunning.end()) {
        KVO_LOG_ERROR(kLogger, "PipelinePool.removeFromPool: NOT FOUND");
        return;
    }
    listPipelinesRunning.erase(found);
}
