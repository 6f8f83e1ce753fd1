// The hub's request queue: the workers that run jobs, and the control thread
// that serves pings and cancels while every worker is busy.
#include <algorithm>
#include <exception>

#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/jobs/PipelineRunner.h"
#include "server/jobs/pipelineTypes.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/ProtocolConstants.h"

static const char* const kLogger = "root";

namespace {

bool isControlRequest(const RequestInfo& request) {
    return request.pipelineType == kPipelineTypePing || request.pipelineType == kPipelineTypeCancel;
}

// Runs one request; no exception leaves a thread body.
template <typename Run>
void runGuarded(const char* where, Run&& run) {
    try {
        run();
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, where << ": ERROR exception e=" << kvo::log::clientTextForLog(e.what()));
    } catch (...) {
        KVO_LOG_ERROR(kLogger, where << ": ERROR unknown exception");
    }
}

}  // namespace

bool MessageHandler::PostRequestInfo(std::shared_ptr<RequestInfo> request) {
    const bool control = isControlRequest(*request);
    std::size_t queued = 0;
    {
        std::lock_guard lock(requestsMutex);
        if (!initialized) {
            KVO_LOG_ERROR(kLogger, "MessageHandler.PostRequestInfo: UNINITIALIZED");
            return false;
        }
        if (!control) {
            queued = listRequests.queuedFor(request->clientKey);
            if (queued < static_cast<std::size_t>(maxQueuedPerClient)) {
                listRequests.push(std::move(request));
                request = nullptr;
            }
        }
    }
    if (control) {
        // Its own bound: a client's flood of cancels waits in memory no more
        // than its jobs do.
        std::lock_guard lock(controlMutex);
        int32_t& waiting = controlByClient[request->clientKey];
        queued = static_cast<std::size_t>(waiting);
        if (waiting < maxQueuedPerClient) {
            ++waiting;
            controlRequests.push_back(std::move(request));
            controlCondition.notify_one();
            return true;
        }
    }
    if (request) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.PostRequestInfo: clientKey="
                                     << keyForLog(request->clientKey) << "  already has " << queued
                                     << " requests queued, refusing requestID=" << request->requestID);
        nlohmann::json payload = nlohmann::json::object();
        setStatusFailed(payload, kTooManyQueuedRequests);
        SendClientMessage(protocol::kProgress, request->clientKey, request->requestID, payload, nullptr);
        return false;
    }
    std::lock_guard wake(requestsConditionMutex);
    requestsCondition.notify_one();
    return true;
}

void MessageHandler::AnswerPing(const std::shared_ptr<RequestInfo>& request) { RunRequest(*loopRunner, request); }

std::shared_ptr<RequestInfo> MessageHandler::PopRequestInfo() {
    std::lock_guard lock(requestsMutex);
    std::shared_ptr<RequestInfo> request = listRequests.pop();
    if (request) takenRequests.push_back(request);
    return request;
}

void MessageHandler::FinishRequest(const std::shared_ptr<RequestInfo>& request) {
    std::lock_guard lock(requestsMutex);
    const auto found = std::find(takenRequests.begin(), takenRequests.end(), request);
    if (found != takenRequests.end()) takenRequests.erase(found);
}

MessageHandler::CancelledWaiting MessageHandler::CancelWaiting(const std::string& clientKey, int32_t targetRequestID) {
    const bool all = targetRequestID == -1;
    std::vector<std::shared_ptr<RequestInfo>> queued;
    CancelledWaiting found;
    {
        std::lock_guard lock(requestsMutex);
        if (all) {
            queued = listRequests.takeAll(clientKey);
        } else if (auto one = listRequests.take(clientKey, targetRequestID)) {
            queued.push_back(std::move(one));
        }
        // A request between the queue and the pool's running list would
        // otherwise escape the cancel.
        for (const auto& taken : takenRequests) {
            if (taken->clientKey != clientKey || (!all && taken->requestID != targetRequestID)) continue;
            taken->cancelRequested = true;
            ++found.taken;
        }
    }
    found.queued = static_cast<int32_t>(queued.size());
    for (const auto& request : queued) AnswerCancelledBeforeStart(*request);
    return found;
}

void MessageHandler::AnswerCancelledBeforeStart(const RequestInfo& request) {
    KVO_LOG_INFO(kLogger, "MessageHandler.CancelWaiting: cancelled before it started  pipelineType="
                              << request.pipelineType << "  requestID=" << request.requestID);
    for (const std::string* msg : {&kCancelledBeforeStart, &kPipelineRunFailed}) {
        nlohmann::json payload = nlohmann::json::object();
        setStatusFailed(payload, *msg);
        SendClientMessage(protocol::kProgress, request.clientKey, request.requestID, payload, nullptr);
    }
}

void MessageHandler::LoopMessages() {
    KVO_LOG_INFO(kLogger, "MessageHandler.LoopMessages: begin");
    PipelineRunner runner;
    for (;;) {
        if (stopRequested) {
            KVO_LOG_INFO(kLogger, "MessageHandler.LoopMessages: exit");
            return;
        }
        std::shared_ptr<RequestInfo> request = PopRequestInfo();
        if (!request) {
            // Checked under the condition mutex, so a post between the check
            // and the wait still wakes this worker.
            std::unique_lock wait(requestsConditionMutex);
            bool empty = false;
            {
                std::lock_guard lock(requestsMutex);
                empty = listRequests.empty();
            }
            if (empty && !stopRequested) requestsCondition.wait(wait);
            continue;
        }
        runGuarded("MessageHandler.LoopMessages", [&] { RunRequest(runner, request); });
        runGuarded("MessageHandler.LoopMessages", [&] { FinishRequest(request); });
    }
}

// Pings and cancels only: neither holds its thread longer than a job's Stop,
// so they are answered while every worker runs a job.
void MessageHandler::LoopControl() {
    KVO_LOG_INFO(kLogger, "MessageHandler.LoopControl: begin");
    PipelineRunner runner;
    for (;;) {
        std::shared_ptr<RequestInfo> request;
        {
            std::unique_lock lock(controlMutex);
            controlCondition.wait(lock, [this] { return stopRequested || !controlRequests.empty(); });
            if (stopRequested) break;
            request = std::move(controlRequests.front());
            controlRequests.pop_front();
            const auto waiting = controlByClient.find(request->clientKey);
            if (waiting != controlByClient.end() && --waiting->second <= 0) controlByClient.erase(waiting);
        }
        runGuarded("MessageHandler.LoopControl", [&] { RunRequest(runner, request); });
    }
    KVO_LOG_INFO(kLogger, "MessageHandler.LoopControl: exit");
}

void MessageHandler::RunRequest(PipelineRunner& runner, const std::shared_ptr<RequestInfo>& request) {
    KVO_LOG_INFO(kLogger, "MessageHandler.LoopMessages: pipelineType=" << request->pipelineType
                                                                       << "  requestID=" << request->requestID);
    const std::string clientKey = request->clientKey;
    const int32_t requestID = request->requestID;
    // Built member by member: a braced list makes a temporary array per pair.
    nlohmann::json starting = nlohmann::json::object();
    starting[protocol::kStatus] = protocol::kStarting;
    SendClientMessage(protocol::kProgress, clientKey, requestID, starting, nullptr);

    nlohmann::json result;
    bool ok = false;
    try {
        ok = runner.Run(request, result);
    } catch (const std::exception& e) {
        // A job that cannot handle what it met fails its request, never the worker.
        KVO_LOG_ERROR(kLogger, "MessageHandler.LoopMessages: ERROR PipelineRunner::Run threw e="
                                   << kvo::log::clientTextForLog(e.what()) << "  requestID=" << requestID);
    } catch (...) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.LoopMessages: ERROR PipelineRunner::Run threw  requestID=" << requestID);
    }

    nlohmann::json payload = nlohmann::json::object();
    if (ok) {
        payload[protocol::kStatus] = protocol::kComplete;
    } else {
        setStatusFailed(payload, kPipelineRunFailed);
    }
    if (!result.is_null() && !(result.is_object() && result.empty()) && !(result.is_array() && result.empty())) {
        payload["result"] = result;
    }
    SendClientMessage(protocol::kProgress, clientKey, requestID, payload, nullptr);
}
