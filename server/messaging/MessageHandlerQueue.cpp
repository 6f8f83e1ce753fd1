// The hub's request queue: the workers that run jobs, and the control thread
// that serves pings and cancels while every worker is busy.
#include <algorithm>
#include <exception>

#include "kvo/log/charge.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/jobs/PipelineRunner.h"
#include "server/jobs/pipelineTypes.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/ProtocolConstants.h"

// Admits client requests into two bounded queues and drains them on two kinds of threads.
// PostRequestInfo stamps each request with an arrival number, then sends pings and cancels to the
// control deque and every other request to listRequests. Both queues are bounded per client and,
// together, by maxQueuedInAll; when they are full, the newest job of the client with the longest
// backlog is pushed out and answered as refused. Workers in LoopMessages park popped jobs in
// takenRequests until FinishRequest, so CancelWaiting still reaches a job between queue and run.
// Locks nest requestsMutex over controlMutex, and requestsConditionMutex over requestsMutex.
static const char* const kLogger = "root";

namespace {

// Pings and cancels are served by the control thread; every other pipeline type is a job for the
// workers.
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

// Returns true only when the request was queued. Each refusal is answered to its client before
// false is returned, and all replies and logs happen after requestsMutex is released.
bool MessageHandler::PostRequestInfo(std::shared_ptr<RequestInfo> request) {
    const bool control = isControlRequest(*request);
    Admission admission;
    {
        std::lock_guard lock(requestsMutex);
        if (!initialized) {
            KVO_LOG_ERROR(kLogger, "MessageHandler.PostRequestInfo: UNINITIALIZED");
            return false;
        }
        // Stamped under the lock that orders the queue, so each client's
        // queue is in arrival order.
        request->arrival = ++lastArrival;
        // Admission carries refused (a pointer to the reason text), displaced (a job pushed out to
        // make room) and clientQueued (the client's count before this request).
        admission = control ? AdmitControl(request) : AdmitJob(request);
    }
    // The displaced job gets the full-queue answer even though the new request that pushed it out
    // was accepted.
    if (admission.displaced) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.PostRequestInfo: server queue full, dropping the newest requestID="
                                     << admission.displaced->requestID
                                     << " of clientKey=" << keyForLog(admission.displaced->clientKey)
                                     << " for requestID=" << request->requestID
                                     << " of clientKey=" << keyForLog(request->clientKey));
        AnswerQueueFull(*admission.displaced);
    }
    // Compared by address: refused points at one of the reason constants, so identity picks the
    // reply.
    if (admission.refused == &kTooManyQueuedRequests) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.PostRequestInfo: clientKey="
                                     << keyForLog(request->clientKey) << "  already has " << admission.clientQueued
                                     << " requests queued, refusing requestID=" << request->requestID);
        // A per-client refusal is one failed progress message, unlike the two-message full-queue
        // answer.
        nlohmann::json payload = nlohmann::json::object();
        setStatusFailed(payload, kTooManyQueuedRequests);
        SendClientMessage(protocol::kProgress, request->clientKey, request->requestID, payload, nullptr);
        return false;
    }
    // Any other refusal is kServerQueueFull, set by MakeRoom.
    if (admission.refused) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.PostRequestInfo: server queue full, clientKey="
                                     << keyForLog(request->clientKey) << " has the longest backlog ("
                                     << admission.clientQueued << "), refusing requestID=" << request->requestID);
        AnswerQueueFull(*request);
        return false;
    }
    if (control) {
        controlCondition.notify_one();
        return true;
    }
    // Notified while holding requestsConditionMutex, so a worker between its empty check and its
    // wait cannot miss this wake.
    std::lock_guard wake(requestsConditionMutex);
    requestsCondition.notify_one();
    return true;
}

// Called with requestsMutex held. The per-client bound is checked first, then the global bound,
// which counts queued jobs plus waiting control requests.
MessageHandler::Admission MessageHandler::AdmitJob(std::shared_ptr<RequestInfo>& request) {
    Admission admission;
    admission.clientQueued = listRequests.queuedFor(request->clientKey);
    if (admission.clientQueued >= static_cast<std::size_t>(maxQueuedPerClient)) {
        admission.refused = &kTooManyQueuedRequests;
        return admission;
    }
    std::size_t cancels = 0;
    {
        std::lock_guard lock(controlMutex);
        cancels = controlRequests.size();
    }
    // Example: maxQueuedInAll 100 with 98 jobs and 2 cancels waiting counts as full. Passing
    // clientQueued lets this client displace only a client whose backlog is strictly longer.
    if (listRequests.size() + cancels >= maxQueuedInAll) MakeRoom(admission, admission.clientQueued);
    // After a displacement the new job takes the freed slot.
    if (!admission.refused) listRequests.push(request);
    return admission;
}

// Its own bound per client: a client's flood of cancels waits in memory no
// more than its jobs do.
MessageHandler::Admission MessageHandler::AdmitControl(std::shared_ptr<RequestInfo>& request) {
    Admission admission;
    std::lock_guard lock(controlMutex);  // a leaf, taken under requestsMutex
    // operator[] inserts a zero count for a client not yet seen.
    int32_t& waiting = controlByClient[request->clientKey];
    admission.clientQueued = static_cast<std::size_t>(waiting);
    if (waiting >= maxQueuedPerClient) {
        admission.refused = &kTooManyQueuedRequests;
        return admission;
    }
    // A cancel only shrinks the work, so it displaces a job even of its own client.
    if (listRequests.size() + controlRequests.size() >= maxQueuedInAll) MakeRoom(admission, 0);
    if (admission.refused) return admission;
    // The count rises only once admitted; LoopControl lowers it on pop and erases it at zero.
    ++waiting;
    controlRequests.push_back(request);
    return admission;
}

// Refuses when no client has queued jobs or the caller's own count is at least the longest
// backlog. Otherwise it takes that client's newest job. Example: with a longest backlog of 5,
// ownJobs 5 is refused, and ownJobs 4 displaces that client's newest job.
void MessageHandler::MakeRoom(Admission& admission, std::size_t ownJobs) {
    const RequestQueue::Backlog longest = listRequests.longestBacklog();
    if (longest.count == 0 || ownJobs >= longest.count) {
        admission.refused = &kServerQueueFull;
        return;
    }
    admission.displaced = listRequests.takeNewest(*longest.clientKey);
}

void MessageHandler::AnswerQueueFull(const RequestInfo& request) {
    // Two failed progress messages, kServerQueueFull then kPipelineRunFailed.
    for (const std::string* msg : {&kServerQueueFull, &kPipelineRunFailed}) {
        nlohmann::json payload = nlohmann::json::object();
        setStatusFailed(payload, *msg);
        SendClientMessage(protocol::kProgress, request.clientKey, request.requestID, payload, nullptr);
    }
}

// Runs the ping on the calling thread through loopRunner instead of queueing it.
void MessageHandler::AnswerPing(const std::shared_ptr<RequestInfo>& request) { RunRequest(*loopRunner, request); }

std::shared_ptr<RequestInfo> MessageHandler::PopRequestInfo() {
    std::lock_guard lock(requestsMutex);
    std::shared_ptr<RequestInfo> request = listRequests.pop();
    // The move happens under the same lock as the pop, so a request is never out of both lists
    // before it runs.
    if (request) takenRequests.push_back(request);
    return request;
}

void MessageHandler::FinishRequest(const std::shared_ptr<RequestInfo>& request) {
    std::lock_guard lock(requestsMutex);
    const auto found = std::find(takenRequests.begin(), takenRequests.end(), request);
    // Matched by pointer identity; a request not found is ignored.
    if (found != takenRequests.end()) takenRequests.erase(found);
}

// targetRequestID -1 cancels all of the client's requests. arrivedBefore limits the cancel to
// requests stamped earlier, so requests posted after the cancel are left alone. Queued matches are
// removed and answered. Taken matches are counted in claimed when claimCancel returns true;
// otherwise they get cancelRequested.
MessageHandler::CancelledWaiting MessageHandler::CancelWaiting(const std::string& clientKey, int32_t targetRequestID,
                                                               std::uint64_t arrivedBefore) {
    const bool all = targetRequestID == -1;
    std::vector<std::shared_ptr<RequestInfo>> queued;
    CancelledWaiting found;
    {
        std::lock_guard lock(requestsMutex);
        if (all) {
            queued = listRequests.takeAll(clientKey, arrivedBefore);
        } else if (auto one = listRequests.take(clientKey, targetRequestID, arrivedBefore)) {
            queued.push_back(std::move(one));
        }
        // A request between the queue and the pool's running list would
        // otherwise escape the cancel.
        for (const auto& taken : takenRequests) {
            if (taken->clientKey != clientKey || taken->arrival >= arrivedBefore ||
                (!all && taken->requestID != targetRequestID)) {
                continue;
            }
            if (taken->claimCancel()) {
                ++found.claimed;
            } else {
                taken->cancelRequested = true;
            }
        }
    }
    // The answers go out after requestsMutex is released.
    found.queued = static_cast<int32_t>(queued.size());
    for (const auto& request : queued) AnswerCancelledBeforeStart(*request);
    return found;
}

void MessageHandler::AnswerCancelledBeforeStart(const RequestInfo& request) {
    KVO_LOG_INFO(kLogger, "MessageHandler.CancelWaiting: cancelled before it started  pipelineType="
                              << request.pipelineType << "  requestID=" << request.requestID);
    // Two failed progress messages, kCancelledBeforeStart then kPipelineRunFailed.
    for (const std::string* msg : {&kCancelledBeforeStart, &kPipelineRunFailed}) {
        nlohmann::json payload = nlohmann::json::object();
        setStatusFailed(payload, *msg);
        SendClientMessage(protocol::kProgress, request.clientKey, request.requestID, payload, nullptr);
    }
}

void MessageHandler::LoopMessages() {
    KVO_LOG_INFO(kLogger, "MessageHandler.LoopMessages: begin");
    // Each worker owns its PipelineRunner for its whole life.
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
            // The wait has no predicate; any wake, spurious or not, re-enters the loop, where
            // stopRequested is checked before the next pop.
            if (empty && !stopRequested) requestsCondition.wait(wait);
            continue;
        }
        runGuarded("MessageHandler.LoopMessages", [&] { RunRequest(runner, request); });
        // The two guards are separate, so FinishRequest still runs when RunRequest throws.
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
            // The predicate is read under controlMutex, where AdmitControl pushes, so a post is
            // not missed.
            controlCondition.wait(lock, [this] { return stopRequested || !controlRequests.empty(); });
            // Stop takes precedence over any control requests still queued.
            if (stopRequested) break;
            request = std::move(controlRequests.front());
            controlRequests.pop_front();
            const auto waiting = controlByClient.find(request->clientKey);
            // The map keeps only clients with control requests still waiting.
            if (waiting != controlByClient.end() && --waiting->second <= 0) controlByClient.erase(waiting);
        }
        // Runs outside controlMutex, so new control requests are admitted while this one runs.
        runGuarded("MessageHandler.LoopControl", [&] { RunRequest(runner, request); });
    }
    KVO_LOG_INFO(kLogger, "MessageHandler.LoopControl: exit");
}

void MessageHandler::RunRequest(PipelineRunner& runner, const std::shared_ptr<RequestInfo>& request) {
    // The request's charge is held in scope for the whole run, replies included.
    const kvo::log::ChargeScope charged(request->charge);
    KVO_LOG_INFO(kLogger, "MessageHandler.LoopMessages: pipelineType=" << request->pipelineType
                                                                       << "  requestID=" << request->requestID);
    const std::string clientKey = request->clientKey;
    const int32_t requestID = request->requestID;
    // Built member by member: a braced list makes a temporary array per pair.
    nlohmann::json starting = nlohmann::json::object();
    starting[protocol::kStatus] = protocol::kStarting;
    // A starting progress always precedes the final complete or failed one.
    SendClientMessage(protocol::kProgress, clientKey, requestID, starting, nullptr);

    nlohmann::json result;
    bool ok = false;
    try {
        // The returned bool picks complete or failed; a throw leaves ok false.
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
    // The result is attached only when it is non-empty: null, {} and [] are left out. A non-empty
    // result replaces the whole result field, including the msg set by setStatusFailed.
    if (!result.is_null() && !(result.is_object() && result.empty()) && !(result.is_array() && result.empty())) {
        payload["result"] = result;
    }
    SendClientMessage(protocol::kProgress, clientKey, requestID, payload, nullptr);
}
