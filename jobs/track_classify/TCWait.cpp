// The track-and-classify job's run to its end: reader, sub-pipeline stops,
// final output document, release of the pipelines.
#include <chrono>
#include <exception>
#include <thread>

#include "jobs/common/textFile.h"
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "kvo/core/chargedThread.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

namespace {

// Fixed pauses, in milliseconds, that Wait takes: before starting the reader, before waiting on
// the main pipeline, after that wait returns, and once between the graceful and the fast stop of
// the sub-pipelines.
constexpr int kPipelineOutputSleepMS = 400;
constexpr int kPipelineStartSleepMS = 600;
constexpr int kPipelineEndSleepMS = 500;
constexpr int kGracefulStopPauseSleepMS = 500;

// The request's writeFinalOutput value must equal this text exactly for the final document to be
// built and written; any other value skips that step.
const char* const kWriteFinalOutputYes = "yes";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// False, logged, when the pipeline failed.
bool waitLogged(kvo::Pipeline& pipeline, const char* name) {
    // A std::exception from wait becomes false, so Wait still stops and waits on the remaining
    // pipelines; other exception types reach Wait's catch-all instead.
    try {
        pipeline.wait();
        return true;
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.Wait: ERROR "
                                   << name << " failed e=" << kvo::log::clientTextForLog(e.what()));
        return false;
    }
}

}  // namespace

// True only when the main pipeline and all three sub-pipelines ended without a std::exception, the
// requested output was built and written, and the reader recorded no failure. Any exception
// releases every pipeline and joins the reader before it is rethrown.
bool PplnWrapTrackObjectsClassify::Wait(nlohmann::json&) {
    if (!_pipeline) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.Wait: NO pipeline");
        return false;
    }
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: before _outputReaderThread  kPipelineOutputSleepMS="
                              << kPipelineOutputSleepMS);
    sleepMs(kPipelineOutputSleepMS);
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: make an output-reader thread");
    // The reader starts only after the first pause; chargedThread keeps its log lines charged to
    // the request that called Wait.
    _outputReaderThread = kvo::chargedThread([this] { OutputReader(); });
    try {
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: before pipeline.wait  kPipelineStartSleepMS="
                                  << kPipelineStartSleepMS);
        sleepMs(kPipelineStartSleepMS);
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: pipeline.wait");
        // ok starts with the main pipeline's outcome; each later step can only lower it.
        bool ok = waitLogged(*_pipeline, "pipeline");
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: COMPLETED pipeline.wait  kPipelineEndSleepMS="
                                  << kPipelineEndSleepMS);
        sleepMs(kPipelineEndSleepMS);

        // The main pipeline has ended or been stopped, so the reader meets the
        // end of its output: it takes every frame, a tenth frame's
        // sub-pipeline runs included, before the sub-pipelines stop.
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: D wait for our outputReaderThread");
        _outputReaderThread.join();
        // The reader has already returned here; releasePipelines is the path that sets this flag
        // before joining.
        _stopOutputReader = true;

        const struct {
            kvo::Pipeline& pipeline;
            const char* name;
            const char* waitText;
        } subs[] = {{*_pipelineMMC, "_pipelineMMC", "A wait for _pipelineMMC"},
                    {*_pipelineLPR, "_pipelineLPR", "B wait for _pipelineLPR"},
                    {*_pipelineFace, "_pipelineFace", "C wait for _pipelineFace"}};
        // All three are asked to stop gracefully first, so a single pause serves them all before
        // any is forced with fastStop.
        for (const auto& sub : subs) sub.pipeline.gracefulStop();
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: gracefulStop pause  kGracefulStopPauseSleepMS="
                                  << kGracefulStopPauseSleepMS);
        sleepMs(kGracefulStopPauseSleepMS);
        for (const auto& sub : subs) sub.pipeline.fastStop();
        for (const auto& sub : subs) {
            KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: " << sub.waitText);
            // ok is on the right so that every sub-pipeline is waited on, even after an earlier
            // failure.
            ok = waitLogged(sub.pipeline, sub.name) && ok;
        }

        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: flush any message batches");
        flushBatches();
        if (_requestInfo->getString("writeFinalOutput") == kWriteFinalOutputYes) {
            KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: build output json");
            std::string text;
            const bool built = buildOutputJson(text);
            // The path is fetched even when building failed, so the failure message can name it.
            outFilePath = getOutFilePath();
            KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: write outputJsonString to outFilePath="
                                      << kvo::log::clientTextForLog(outFilePath));
            if (!built) {
                KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.Wait: ERROR buildOutputJson FAILED");
                sendFailed("FAILED to write final output to path=" + outFilePath);
                ok = false;
            } else {
                ok = writeFinalOutput(outFilePath, text) && ok;
            }
        }

        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Wait: delete pipeline");
        {
            // Only the main pipeline is reset under _mutex; the sub-pipelines below are reset
            // without it.
            std::lock_guard lock(_mutex);
            _pipeline.reset();
        }
        _pipelineMMC.reset();
        _pipelineLPR.reset();
        _pipelineFace.reset();
        // A failure the reader recorded fails the job even when every pipeline and the output
        // succeeded.
        return ok && !_outputReaderFailed;
    } catch (...) {
        // An exception from any wait or output step stops whatever remains and joins the reader
        // before propagating.
        releasePipelines();
        throw;
    }
}

void PplnWrapTrackObjectsClassify::releasePipelines() noexcept {
    // Null pipelines are skipped and the reader is joined only while it is still joinable, so this
    // also works after Wait's own join or resets.
    _stopOutputReader = true;
    kvo::Pipeline* const all[] = {_pipeline.get(), _pipelineMMC.get(), _pipelineLPR.get(), _pipelineFace.get()};
    for (kvo::Pipeline* pipeline : all) {
        if (pipeline) pipeline->gracefulStop();
    }
    // Every read and write of a stopped pipeline ends, so the reader does.
    if (_outputReaderThread.joinable()) _outputReaderThread.join();
    {
        std::lock_guard lock(_mutex);
        _pipeline.reset();
    }
    _pipelineMMC.reset();
    _pipelineLPR.reset();
    _pipelineFace.reset();
}

// On failure it reports both to the log and to the client through sendFailed, with the reason that
// writeTextFileReplacing put in why.
bool PplnWrapTrackObjectsClassify::writeFinalOutput(const std::string& path, const std::string& text) {
    std::string why;
    if (!writeTextFileReplacing(path, text, why)) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.Wait: FAILED to write final output to path="
                                   << kvo::log::clientTextForLog(path) << "  " << kvo::log::clientTextForLog(why));
        sendFailed("FAILED to write final output to path=" + path);
        return false;
    }
    // On success the client gets an outputwritten progress message that carries the path.
    sendProgressNow({{"status", "outputwritten"}, {"result", {{"outputpath", path}}}});
    return true;
}
