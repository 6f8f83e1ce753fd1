// The detect-and-analyse job: pipeline loading, start and stop, the output reader.
#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"

#include <chrono>
#include <exception>
#include <map>
#include <optional>

#include "jobs/common/frameTimestamp.h"
#include "jobs/common/objectClasses.h"
#include "kvo/core/chargedThread.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/jobs/pipelineTypes.h"

static const char* const kLogger = "root";

namespace {

constexpr int kPipelineOutputSleepMS = 400;
constexpr int kPipelineStartSleepMS = 600;
constexpr int kPipelineEndSleepMS = 500;
// Progress is posted on frames 0, 20, 40 and so on.
constexpr int kInterval = 20;

// The streams every class has; readBase reads them in this same order.
const char* const kBaseStreams[] = {"detScores", "trackIDs", "trackBoxes", "trackCrops"};

// The streams only some classes have, after their base streams.
const std::map<ObjectClass, std::vector<const char*>> kOwnStreams = {
    {ObjectClass::LP, {"strings", "stringScores", "regions", "regionScores"}},
    {ObjectClass::Vehicle, {"labels", "makeModels", "makeModelScores", "colors", "colorScores"}},
};

// The frame's own streams, then per class its base streams and its own, in
// the pipeline's order.
std::vector<std::string> outputStreams() {
    // The three per-frame streams come first, matching the first three reads of each OutputReader
    // loop.
    std::vector<std::string> names = {"oneVideoFrame", "oneFrameTimestamp", "oneStats"};
    for (ObjectClass kind : kObjectClasses) {
        for (const char* base : kBaseStreams) names.push_back(classStream(base, kind));
        if (const auto own = kOwnStreams.find(kind); own != kOwnStreams.end()) {
            for (const char* name : own->second) names.push_back(classStream(name, kind));
        }
    }
    return names;
}

// Built once, at static initialisation, and passed to LoadPipelineConfig for every job.
const std::vector<std::string> kOutputStreams = outputStreams();

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <class T>
T readClassStream(kvo::Pipeline& pipeline, const char* base, ObjectClass kind) {
    return pipeline.readOutput<T>(classStream(base, kind));
}

// The four class-independent streams of one class.
void readBase(kvo::Pipeline& pipeline, ObjectClass kind, DAFrameOutputs& outputs) {
    // Each class's stream name comes from classStream, so the four classes' lists stay apart in
    // `outputs`.
    outputs.detScores = readClassStream<std::vector<float>>(pipeline, "detScores", kind);
    outputs.trackIDs = readClassStream<std::vector<std::int32_t>>(pipeline, "trackIDs", kind);
    outputs.trackBoxes = readClassStream<std::vector<kvo::Rect<float>>>(pipeline, "trackBoxes", kind);
    outputs.trackCrops = readClassStream<std::vector<kvo::Mat>>(pipeline, "trackCrops", kind);
}

}  // namespace

PplnWrapDetectAnalyze::PplnWrapDetectAnalyze(std::shared_ptr<RequestInfo> requestInfo)
    : PplnWrap(std::move(requestInfo)) {
    // Read once per job; setParams turns it into the labelGroups parameter.
    _regionLabelGroups = configValue(configKeys::kRegionLabelGroups);
}

PplnWrapDetectAnalyze::~PplnWrapDetectAnalyze() {
    KVO_LOG_INFO(kLogger, "~PplnWrapDetectAnalyze");
    // Only reached without Wait when the job is dropped early; never leave a running thread behind.
    if (_outputReaderThread.joinable()) {
        _stopOutputReader = true;
        if (_pipeline) _pipeline->fastStop();
        _outputReaderThread.join();
    }
}

bool PplnWrapDetectAnalyze::CreatePipeline() {
    // Stream jobs load the configuration with the "stream_" prefix; other video types pass no
    // prefix.
    const char* prefix = _requestInfo->getString("videoType") == "stream" ? "stream_" : nullptr;
    LoadPipelineConfig(_pipelineConfig, configKeys::kPipelineDetectAnalyzeFolder,
                       configKeys::kPipelineDetectAnalyzeMain, {}, kOutputStreams, "PplnWrapDetectAnalyze", prefix);
    return true;
}

bool PplnWrapDetectAnalyze::MatchesRequestInfo(std::shared_ptr<RequestInfo> request) {
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.MatchesRequestInfo");
    const std::string& type = request->pipelineType;
    // A cancel request matches only when its targetRequestID equals this job's requestID.
    if (type == kPipelineTypeCancel) {
        if (request->getInt("targetRequestID") == _requestInfo->requestID) {
            KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.MatchesRequestInfo: match");
            return true;
        }
        KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.MatchesRequestInfo: TypeCancel fail for requestID="
                                  << _requestInfo->requestID);
        return false;
    }
    // Any other request matches only if it has this job's own pipelineType.
    if (type != _requestInfo->pipelineType) {
        KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.MatchesRequestInfo: fail for pipelineType=" << type);
        return false;
    }
    KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.MatchesRequestInfo: UNKNOWN pipelineType=" << type);
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.MatchesRequestInfo: match");
    return true;
}

bool PplnWrapDetectAnalyze::Start() {
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Start");
    // _mutex is held across setParams and pipeline creation; Stop and Wait's final reset take the
    // same lock.
    std::lock_guard lock(_mutex);
    if (!setParams()) {
        KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.Start: setParams FAILED");
        return false;
    }
    // Parameters are applied on every call, but the pipeline is created and started only when none
    // exists yet.
    if (!_pipeline) {
        KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Start: new Pipeline");
        NewPipeline();
        KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Start: pipeline start");
        _pipeline->start();
    }
    return true;
}

bool PplnWrapDetectAnalyze::Stop() {
    std::lock_guard lock(_mutex);
    // Before Start, or after Wait has reset the pipeline, there is nothing to stop.
    if (!_pipeline) {
        KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.Stop: NO Pipeline");
        return false;
    }
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Stop: pipeline.gracefulStop");
    _pipeline->gracefulStop();
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Stop: wait for our outputReaderThread");
    // The reader leaves its loop at the next check of this flag; Wait still joins it.
    _stopOutputReader = true;
    return true;
}

bool PplnWrapDetectAnalyze::Wait(nlohmann::json&) {
    if (!_pipeline) {
        KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.Wait: NO pipeline");
        return false;
    }
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Wait: before _outputReaderThread  kPipelineOutputSleepMS="
                              << kPipelineOutputSleepMS);
    sleepMs(kPipelineOutputSleepMS);
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Wait: make an output-reader thread");
    // The reader thread is made only here, so Start must have created _pipeline before Wait is
    // called.
    _outputReaderThread = kvo::chargedThread([this] { OutputReader(); });
    KVO_LOG_INFO(kLogger,
                 "PplnWrapDetectAnalyze.Wait: before pipeline.wait  kPipelineStartSleepMS=" << kPipelineStartSleepMS);
    sleepMs(kPipelineStartSleepMS);

    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Wait: pipeline.wait");
    bool pipelineFailed = false;
    try {
        // A pipeline exception is reported and recorded, and the clean-up below still runs, so the
        // thread is joined and the tracks are flushed.
        _pipeline->wait();
    } catch (const std::exception& e) {
        // A broken input or node fails the job, after the usual clean-up.
        KVO_LOG_ERROR(kLogger,
                      "PplnWrapDetectAnalyze.Wait: ERROR pipeline failed e=" << kvo::log::clientTextForLog(e.what()));
        sendFailed(e.what());
        pipelineFailed = true;
    }
    KVO_LOG_INFO(kLogger,
                 "PplnWrapDetectAnalyze.Wait: COMPLETED pipeline.wait  kPipelineEndSleepMS=" << kPipelineEndSleepMS);
    sleepMs(kPipelineEndSleepMS);

    // Set only after pipeline.wait returned and the end pause passed, so the reader normally ends
    // on OutputEof or on this flag.
    _stopOutputReader = true;
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Wait: wait for our outputReaderThread");
    _outputReaderThread.join();

    // Runs after join, so the reader no longer touches the track maps. With flushAll every
    // remaining track is reported and dropped.
    expireAndClose(0, true);
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Wait: flush any message batches");
    flushBatches();
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.Wait: delete pipeline");
    {
        std::lock_guard lock(_mutex);
        // Reset under the lock, so a later Stop sees no pipeline and returns false.
        _pipeline.reset();
    }
    // False when the pipeline threw or the reader failed.
    return !pipelineFailed && !_outputReaderFailed;
}

void PplnWrapDetectAnalyze::OutputReader() {
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.OutputReader: begin");
    const float statsInterval = configValue(configKeys::kStatsLogInterval);
    auto lastStats = std::chrono::steady_clock::now();
    // Starts at -1 so the first frame counts as 0 and posts progress at once.
    std::int64_t countFramesProgress = -1;

    try {
        while (!_stopOutputReader) {
            // New empty lists each frame, so no detection carries over from the previous frame.
            DAFrameOutputs plates, vehicles, persons, faces;
            ++countFramesProgress;
            const kvo::Mat frame = _pipeline->readOutput<kvo::Mat>("oneVideoFrame");
            const kvo::Rational stamp = _pipeline->readOutput<kvo::Rational>("oneFrameTimestamp");
            const std::string stats = _pipeline->readOutput<std::string>("oneStats");
            const auto now = std::chrono::steady_clock::now();
            // The stats line is logged at most once per statsInterval seconds, counted from the
            // thread's start. Example: with 10 s and frames at 3, 9 and 11 s, only the 11 s frame
            // logs.
            if (std::chrono::duration<float>(now - lastStats).count() >= statsInterval) {
                lastStats = now;
                KVO_LOG_INFO(kLogger, "STATS: " << stats);
            }
            using Texts = std::vector<std::string>;
            using Scores = std::vector<float>;
            // All class streams are read before any check that might skip the frame.
            readBase(*_pipeline, ObjectClass::LP, plates);
            plates.strings = readClassStream<Texts>(*_pipeline, "strings", ObjectClass::LP);
            plates.stringScores = readClassStream<Scores>(*_pipeline, "stringScores", ObjectClass::LP);
            plates.regions = readClassStream<Texts>(*_pipeline, "regions", ObjectClass::LP);
            plates.regionScores = readClassStream<Scores>(*_pipeline, "regionScores", ObjectClass::LP);
            readBase(*_pipeline, ObjectClass::Vehicle, vehicles);
            vehicles.labels = readClassStream<Texts>(*_pipeline, "labels", ObjectClass::Vehicle);
            vehicles.makeModels = readClassStream<Texts>(*_pipeline, "makeModels", ObjectClass::Vehicle);
            vehicles.makeModelScores = readClassStream<Scores>(*_pipeline, "makeModelScores", ObjectClass::Vehicle);
            vehicles.colors = readClassStream<Texts>(*_pipeline, "colors", ObjectClass::Vehicle);
            vehicles.colorScores = readClassStream<Scores>(*_pipeline, "colorScores", ObjectClass::Vehicle);
            readBase(*_pipeline, ObjectClass::Person, persons);
            readBase(*_pipeline, ObjectClass::Face, faces);

            // Every value of the frame was read, so the next frame stays aligned.
            const std::optional<std::int64_t> micros = frameTimestampMicros(stamp);
            // A skipped frame still advanced countFramesProgress, so skipped frames count toward
            // progress.
            if (!micros) {
                KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.OutputReader: ERROR "
                                           << unusableTimestampText(stamp)
                                           << "  countFramesProgress=" << countFramesProgress << "  frame skipped");
                continue;
            }
            const std::int64_t frameTimestamp = *micros;
            // A negative timestamp is only logged; the frame is still processed with it.
            if (frameTimestamp < 0) {
                KVO_LOG_ERROR(kLogger,
                              "PplnWrapDetectAnalyze.OutputReader: frameTimestamp="
                                  << frameTimestamp << "  dblFrameTimestamp="
                                  << static_cast<double>(stamp.numerator) / static_cast<double>(stamp.denominator));
            }

            if (countFramesProgress % kInterval == 0) {
                KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.OutputReader: countFramesProgress="
                                            << countFramesProgress << "  kInterval=" << kInterval);
                postRunning(countFramesProgress);
            }

            // Links are added only when every detection of the frame was handled. On failure
            // failReader sets the stop flag, so the loop ends after this frame.
            if (updateTracksAll(frameTimestamp, frame, plates, vehicles, persons, faces)) {
                linkPlatesToVehicles(plates, vehicles);
            } else {
                KVO_LOG_WARNING(kLogger, "PplnWrapDetectAnalyze.OutputReader: updateTracksAll FAILED");
                failReader();
            }
        }
    } catch (const kvo::Pipeline::OutputEof&) {
        // End of output is the normal end: the reader stops without marking the job failed.
        KVO_LOG_WARNING(kLogger,
                        "PplnWrapDetectAnalyze.OutputReader: _pipeline Exiting for Pipeline::OutputEof  "
                        "countFramesProgress="
                            << countFramesProgress);
        _stopOutputReader = true;
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.OutputReader: ERROR e=" << kvo::log::clientTextForLog(e.what()));
        // Any other exception fails the job through failReader.
        failReader();
    }
    KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.OutputReader: exit with countFramesProgress=" << countFramesProgress);
}

const char* PplnWrapDetectAnalyze::logName() const { return "PplnWrapDetectAnalyze"; }

// Nobody reads the outputs any more: stop the pipeline so Wait does not hang
// on full queues, and fail the job.
void PplnWrapDetectAnalyze::failReader() {
    // The flags are set before the stop. _pipeline must still exist here, which holds because Wait
    // resets it only after joining the reader.
    _outputReaderFailed = true;
    _stopOutputReader = true;
    _pipeline->gracefulStop();
}
