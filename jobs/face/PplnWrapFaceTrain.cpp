// The face enrolment job: matching, pipeline loading, start and wait.
#include "jobs/face/PplnWrapFaceTrain.h"

#include "jobs/face/faceRequestMatch.h"
#include "kvo/log/log.hpp"
#include "server/configKeys.h"

static const char* const kLogger = "root";

PplnWrapFaceTrain::PplnWrapFaceTrain(std::shared_ptr<RequestInfo> requestInfo) : PplnWrap(std::move(requestInfo)) {}

PplnWrapFaceTrain::~PplnWrapFaceTrain() { KVO_LOG_INFO(kLogger, "~PplnWrapFaceTrain"); }

bool PplnWrapFaceTrain::MatchesRequestInfo(std::shared_ptr<RequestInfo> request) {
    return faceRequestMatches(*_requestInfo, *request, "PplnWrapFaceTrain", {"groupID", "dbFaces"});
}

// Only the configuration is loaded here, with no inputs or outputs declared; the pipeline is built
// in Start, after setParams has applied DATABASE, IMAGES and IDS to _pipelineConfig.
bool PplnWrapFaceTrain::CreatePipeline() {
    LoadPipelineConfig(_pipelineConfig, configKeys::kPipelineFaceRecoFolder, configKeys::kPipelineRecoFaceEnrollMain,
                       {}, {}, "PplnWrapFaceTrain");
    return true;
}

bool PplnWrapFaceTrain::Start() {
    // The path checks and parameters come before any pipeline exists, so a rejected database path
    // never builds or starts the engine.
    if (!setParams()) {
        KVO_LOG_ERROR(kLogger, "PplnWrapFaceTrain.Start: setParams FAILED");
        return false;
    }
    // An existing pipeline is neither rebuilt nor started again; Start then returns true at once.
    if (_pipeline) return true;
    NewPipeline();
    KVO_LOG_INFO(kLogger, "PplnWrapFaceTrain.Start: pipeline start");
    _pipeline->start();
    return true;
}

bool PplnWrapFaceTrain::Wait(nlohmann::json&) {
    if (!_pipeline) {
        KVO_LOG_ERROR(kLogger, "PplnWrapFaceTrain.Wait: NO pipeline");
        return false;
    }
    KVO_LOG_INFO(kLogger, "PplnWrapFaceTrain.Wait: pipeline.wait");
    // The wait runs without _mutex, so the lock is held only for the release below and not for the
    // whole enrolment.
    _pipeline->wait();
    KVO_LOG_WARNING(kLogger, "PplnWrapFaceTrain.Wait: delete pipeline");
    std::lock_guard lock(_mutex);
    _pipeline.reset();
    return true;
}

const char* PplnWrapFaceTrain::logName() const { return "PplnWrapFaceTrain"; }
