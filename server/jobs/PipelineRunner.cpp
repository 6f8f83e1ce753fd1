// One request run on a worker thread: ping, cancel, or a job from the pool.
#include "server/jobs/PipelineRunner.h"

#include <exception>

#include "kvo/log/charge.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/jobs/pipelineTypes.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/ProtocolConstants.h"

static const char* const kLogger = "root";

namespace {

// Runs one step of a job; an exception fails the step like a false result,
// and its text goes to `why` when one is given.
template <typename Step>
bool guarded(const char* step, Step&& run, std::string* why = nullptr) {
    try {
        return run();
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger,
                      "PipelineRunner.Run: PplnWrap::" << step << " threw e=" << kvo::log::clientTextForLog(e.what()));
        if (why) *why = e.what();
    } catch (...) {
        KVO_LOG_ERROR(kLogger, "PipelineRunner.Run: PplnWrap::" << step << " threw");
    }
    return false;
}

// A "failed" progress for the request, beside its final one.
void sendFailure(const std::shared_ptr<RequestInfo>& request, const std::string& msg) {
    nlohmann::json payload = nlohmann::json::object();
    setStatusFailed(payload, msg);
    if (request->messageHandler) {
        request->messageHandler->SendClientMessage(protocol::kProgress, request->clientKey, request->requestID, payload,
                                                   nullptr);
    }
}

}  // namespace

PipelineRunner::PipelineRunner(PipelinePool& pool_) : pool(pool_) {}

bool PipelineRunner::Run(std::shared_ptr<RequestInfo> request, nlohmann::json& result) {
    const std::string runInfo =
        "pipelineType=" + request->pipelineType + "  requestID=" + std::to_string(request->requestID);
    KVO_LOG_INFO(kLogger, "PipelineRunner.Run: runInfoIn=" << runInfo);

    if (request->pipelineType == kPipelineTypePing) {
        KVO_LOG_INFO(kLogger, "PipelineRunner.Run: TypePing nothing to do here");
        return true;
    }
    if (request->pipelineType == kPipelineTypeCancel) return RunCancel(request, runInfo);
    return RunJob(request, result, runInfo);
}

// Queued targets first, then those a worker has taken, then the running
// jobs: in that order a request moving on between the checks is still found.
// Only requests that arrived before the cancel count. The cancel completes
// only when it took a job out before its start or stops it.
bool PipelineRunner::RunCancel(const std::shared_ptr<RequestInfo>& request, const std::string& runInfo) {
    const int32_t targetRequestID = request->getInt("targetRequestID");
    const std::uint64_t arrivedBefore = request->arrivalBound();
    MessageHandler::CancelledWaiting waiting;
    if (request->messageHandler) {
        waiting = request->messageHandler->CancelWaiting(request->clientKey, targetRequestID, arrivedBefore);
    }
    if (targetRequestID == -1) {
        KVO_LOG_INFO(kLogger, "PipelineRunner.Run: All pipelines will be stopped.");
        pool.StopRunningPipelines(request->clientKey, arrivedBefore);
        return true;
    }
    if (waiting.queued > 0 || waiting.claimed > 0) return true;
    if (std::shared_ptr<PplnWrap> target = pool.FindExistingPipeline(request)) {
        KVO_LOG_INFO(kLogger, "PipelineRunner.Run: PplnWrap.stop");
        if (guarded("Stop", [&] { return target->Stop(); })) return true;
        // Not started yet: its worker saw the mark set above and stops it
        // right after its Start.
        const std::shared_ptr<RequestInfo> served = target->GetRequestInfo();
        return served && served->cancelRequested && served->starting();
    }
    sendFailure(request, "Did not find matching request to cancel");
    KVO_LOG_ERROR(kLogger, "PipelineRunner.Run: FindExistingPipeline TypeCancel FAILED for runInfoIn=" << runInfo);
    return false;
}

bool PipelineRunner::RunJob(const std::shared_ptr<RequestInfo>& request, nlohmann::json& result,
                            const std::string& runInfo) {
    std::shared_ptr<PplnWrap> wrapper = pool.GetPipeline(request);
    if (!wrapper && request->cancelledBeforeStart()) {
        sendFailure(request, kCancelledBeforeStart);
        return false;
    }
    if (!wrapper) {
        KVO_LOG_ERROR(
            kLogger, "PipelineRunner.Run: PipelinePool::GetPipeline FAILED for pipelineType=" << request->pipelineType);
        return false;
    }
    KVO_LOG_INFO(kLogger, "PipelineRunner.Run: PplnWrap.start  runInfoIn=" << runInfo);
    if (!guarded("Start", [&] { return wrapper->Start(); })) {
        KVO_LOG_ERROR(kLogger, "PipelineRunner.Run: PplnWrap::Start FAILED for pipelineType=" << request->pipelineType);
        if (!result.is_object()) result = nlohmann::json::object();
        result["msg"] = "Pipeline Start FAILED";
        pool.ReturnPipeline(wrapper);
        return false;
    }
    request->markRunning();
    // From here the job runs: its lines are the work it does, which the
    // worker count bounds. A job refused by its checks earns nothing.
    const kvo::log::RunningJobScope running(request->charge);
    if (request->cancelRequested) {
        // A cancel came while the job was being created; it may have found
        // no pipeline to stop yet.
        KVO_LOG_INFO(kLogger, "PipelineRunner.Run: PplnWrap.stop  cancelled while starting");
        guarded("Stop", [&] { return wrapper->Stop(); });
    }
    KVO_LOG_INFO(kLogger, "PipelineRunner.Run: PplnWrap.Wait  runInfoIn=" << runInfo);
    std::string why;
    const bool waited = guarded(
        "Wait", [&] { return wrapper->Wait(result); }, &why);
    if (waited) {
        KVO_LOG_INFO(kLogger, "PipelineRunner.Run: PplnWrap.Wait  complete runInfoIn=" << runInfo);
    } else {
        KVO_LOG_ERROR(kLogger, "PipelineRunner.Run: PplnWrap::Wait FAILED for pipelineType=" << request->pipelineType);
        // What stopped the run (a picture too large, a database gone) tells
        // the client more than the final "Pipeline Run FAILED" does.
        if (!why.empty()) sendFailure(request, why);
    }
    pool.ReturnPipeline(wrapper);
    return waited;
}
