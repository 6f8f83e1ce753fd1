// The track-and-classify job's lifecycle: loading, parameters, start, stop, matching.
#include <exception>
#include <filesystem>
#include <system_error>

#include "jobs/common/videoFile.h"
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "jobs/track_classify/TCParams.h"
#include "jobs/track_classify/TCStreams.h"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/fileSystem.h"
#include "server/jobs/pipelineTypes.h"

// Builds and runs the track-and-classify job. The constructor reads three attribute thresholds
// from config, and CreatePipeline loads the main and the three sub-pipeline configs. Under _mutex,
// Start checks the request, applies its parameters to the main config and starts the pipelines.
// Stop asks the main pipeline to stop gracefully and flags the output reader to end, without
// waiting for it. MatchesRequestInfo tells whether a new request targets this job. CreatePipeline
// must run before Start, since startPipelines builds each sub-pipeline from the config it loaded.
static const char* const kLogger = "root";

// Read once here; buildOutputJson and appendAssociatedPlate compare vehicle and plate scores
// against them.
PplnWrapTrackObjectsClassify::PplnWrapTrackObjectsClassify(std::shared_ptr<RequestInfo> requestInfo)
    : PplnWrap(std::move(requestInfo)),
      _thresholdMMCColor(configValue(configKeys::kThresholdMMCColor)),
      _thresholdMMCMakeModel(configValue(configKeys::kThresholdMMCMakeModel)),
      _thresholdLPregion(configValue(configKeys::kThresholdLPregion)) {}

PplnWrapTrackObjectsClassify::~PplnWrapTrackObjectsClassify() {
    KVO_LOG_INFO(kLogger, "~PplnWrapTrackObjectsClassify");
    // Only reached with a reader when Wait never finished: a joinable thread
    // must not be destroyed, nor a pipeline it still reads.
    if (_outputReaderThread.joinable()) releasePipelines();
}

const char* PplnWrapTrackObjectsClassify::logName() const { return "PplnWrapTrackObjectsClassify"; }

bool PplnWrapTrackObjectsClassify::CreatePipeline() {
    namespace s = tc::streams;
    static const std::vector<std::string> kNoInputs;
    // The sub-pipelines share kSubInputs; the main pipeline takes no input streams.
    const struct {
        kvo::PipelineConfig& config;
        const TextConfigKey& file;
        const std::vector<std::string>& inputs;
        const std::vector<std::string>& outputs;
        const char* logName;
    } loads[] = {
        {_pipelineConfig, configKeys::kPipelineTrackObjectsClassifyMain, kNoInputs, s::kMainOutputs,
         "PplnWrapTrackObjectsClassify"},
        {_configMMC, configKeys::kPipelineTrackObjectsClassifySubMMC, s::kSubInputs, s::kMMCOutputs,
         "PplnWrapTrackObjectsClassify_MMC"},
        {_configLPR, configKeys::kPipelineTrackObjectsClassifySubLPR, s::kSubInputs, s::kLPROutputs,
         "PplnWrapTrackObjectsClassify_LPR"},
        {_configFace, configKeys::kPipelineTrackObjectsClassifySubFace, s::kSubInputs, s::kFaceOutputs,
         "PplnWrapTrackObjectsClassify_FaceAnalytics"},
    };
    // Loads run in table order, main first.
    for (const auto& load : loads) {
        LoadPipelineConfig(load.config, configKeys::kPipelineTrackObjectsClassifyFolder, load.file, load.inputs,
                           load.outputs, load.logName);
    }
    return true;
}

bool PplnWrapTrackObjectsClassify::setParams() {
    const std::map<std::string, std::string> parameters = tc::mainPipelineParameters(*_requestInfo);
    const std::string& videoPath = parameters.at("VIDEO_IN");
    // A bad video file is reported to the client through sendFailed before false returns.
    if (!checkVideoFile(videoPath, "PplnWrapTrackObjectsClassify::setParams",
                        [this](const std::string& msg) { sendFailed(msg); })) {
        return false;
    }
    if (!pathExists(_requestInfo->getString("outputThumbsPath"))) {
        sendFailed("Thumbnails path does not exist");
        return false;
    }
    // The results folder is the parent of getOutFilePath, that is the thumbnails path itself; the
    // error_code form makes a filesystem error read as not a directory instead of throwing.
    const std::string resultsFolder = std::filesystem::path(getOutFilePath()).parent_path().string();
    std::error_code ec;
    if (!std::filesystem::is_directory(resultsFolder, ec)) {
        KVO_LOG_ERROR(kLogger,
                      "PplnWrapTrackObjectsClassify.setParams: NOT boost::filesystem::is_directory pathResultsFolder="
                          << kvo::log::clientTextForLog(resultsFolder));
        sendFailed("Missing temp path for final results");
        return false;
    }

    // parameters.at throws if mainPipelineParameters left one of these keys out.
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.setParams: ssDetConfThresh="
                              << parameters.at("confidenceThreshold") << "  trackerType="
                              << parameters.at("trackerType") << "  sizeThreshold=" << parameters.at("sizeThreshold")
                              << "  videoPath=" << kvo::log::clientTextForLog(videoPath)
                              << "  ssTypes=" << kvo::log::clientTextForLog(parameters.at("enabledClasses")));
    _pipelineConfig.applyParameters(parameters);
    return true;
}

bool PplnWrapTrackObjectsClassify::Start() {
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Start");
    std::lock_guard lock(_mutex);
    // Parameters are checked and applied before any pipeline is made.
    if (!setParams()) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.Start: setParams FAILED");
        return false;
    }
    // When the main pipeline already exists, Start only checks and re-applies parameters; an
    // exception from startPipelines leaves Start with the lock released by lock_guard.
    if (!_pipeline) startPipelines();
    return true;
}

void PplnWrapTrackObjectsClassify::startPipelines() {
    const struct {
        const char* name;
        const kvo::PipelineConfig& config;
        std::shared_ptr<kvo::Pipeline>& pipeline;
    } subs[] = {{"AnalyzeMMC", _configMMC, _pipelineMMC},
                {"AnalyzeLPR", _configLPR, _pipelineLPR},
                {"AnalyzeFace", _configFace, _pipelineFace}};
    try {
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Start: new Pipeline");
        NewPipeline();
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Start: pipeline start");
        _pipeline->start();
        // Sub-pipelines start after the main one, in MMC, LPR, face order.
        for (const auto& sub : subs) {
            KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Start: new Pipeline " << sub.name);
            sub.pipeline = NewSharedPipeline(sub.config);
            KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Start: pipeline start " << sub.name);
            sub.pipeline->start();
        }
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.Start: ERROR e=" << kvo::log::clientTextForLog(e.what())
                                                                              << "  releasing the pipelines made");
        // No reader runs yet; destroying a pipeline stops it and joins its engine.
        for (const auto& sub : subs) sub.pipeline.reset();
        _pipeline.reset();
        // The exception goes on to the caller once the pipelines are released.
        throw;
    }
}

bool PplnWrapTrackObjectsClassify::Stop() {
    std::lock_guard lock(_mutex);
    // Stop without a started pipeline is a failure, not a no-op.
    if (!_pipeline) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.Stop: NO Pipeline");
        return false;
    }
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Stop: pipeline.gracefulStop");
    _pipeline->gracefulStop();
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.Stop: wait for our outputReaderThread");
    // The flag is set after the graceful stop is requested; Stop returns without joining the
    // reader.
    _stopOutputReader = true;
    return true;
}

bool PplnWrapTrackObjectsClassify::MatchesRequestInfo(std::shared_ptr<RequestInfo> request) {
    const std::string& type = request->pipelineType;
    if (type == kPipelineTypeCancel) {
        // A cancel matches when it names this job's request id, whatever the job's pipeline type.
        if (request->getInt("targetRequestID") == _requestInfo->requestID) {
            KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.MatchesRequestInfo: match");
            return true;
        }
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.MatchesRequestInfo: TypeCancel fail for requestID="
                                  << _requestInfo->requestID);
        return false;
    }
    if (type != _requestInfo->pipelineType) {
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.MatchesRequestInfo: fail for pipelineType=" << type);
        return false;
    }
    // The pool asks idle jobs only, and this one never is.
    KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.MatchesRequestInfo: UNKNOWN pipelineType=" << type);
    // A request of the same type still matches, after the error line.
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.MatchesRequestInfo: match");
    return true;
}
