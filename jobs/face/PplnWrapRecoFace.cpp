// The face identification job: matching, pipeline loading, start and one answer per request.
#include "jobs/face/PplnWrapRecoFace.h"

#include <exception>
#include <string>

#include "jobs/face/faceRequestMatch.h"
#include "kvo/core/Exception.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/configKeys.h"
#include "server/messaging/jsonText.h"

// Every file logs to the same "root" logger.
static const char* const kLogger = "root";

PplnWrapRecoFace::PplnWrapRecoFace(std::shared_ptr<RequestInfo> requestInfo) : PplnWrap(std::move(requestInfo)) {
    // Marks this job as keeping its pipeline between requests, so Start and Wait may run again on
    // the same object.
    _reusable = true;
}

PplnWrapRecoFace::~PplnWrapRecoFace() { KVO_LOG_INFO(kLogger, "~PplnWrapRecoFace"); }

bool PplnWrapRecoFace::MatchesRequestInfo(std::shared_ptr<RequestInfo> request) {
    // Only "dbFaces" is compared, so requests with different image paths share one running
    // pipeline.
    return faceRequestMatches(*_requestInfo, *request, "PplnWrapRecoFace", {"dbFaces"});
}

bool PplnWrapRecoFace::CreatePipeline() {
    // On reuse, the running pipeline already holds its configuration, so nothing is reloaded.
    if (_pipeline) {
        KVO_LOG_INFO(kLogger, "PplnWrapRecoFace.CreatePipeline: pipeline already exists");
        return true;
    }
    // "IMAGEPATH" is the per-request input and "ids" and "scores" the per-request outputs that
    // Wait writes and reads.
    LoadPipelineConfig(_pipelineConfig, configKeys::kPipelineFaceRecoFolder, configKeys::kPipelineRecoFaceIdentifyMain,
                       {"IMAGEPATH"}, {"ids", "scores"}, "PplnWrapRecoFace");
    return true;
}

bool PplnWrapRecoFace::setParams() {
    // Start calls this only when no pipeline exists, because parameters go into _pipelineConfig
    // before NewPipeline builds from it.
    if (_pipeline) {
        KVO_LOG_ERROR(kLogger, "PplnWrapRecoFace.setParams: UNEXPECTED pipeline");
        return false;
    }
    const std::string& dbFaces = _requestInfo->getString("dbFaces");
    KVO_LOG_INFO(kLogger, "PplnWrapRecoFace.setParams: dbFaces=" << kvo::log::clientTextForLog(dbFaces));
    if (dbFaces.find('\0') != std::string::npos) {
        KVO_LOG_ERROR(kLogger, "PplnWrapRecoFace.setParams: NUL byte in dbFaces");
        sendFailed("Invalid DB file path");
        return false;
    }
    // DATABASE is fixed for the pipeline's life; a request naming another database never matches
    // this job.
    _pipelineConfig.applyParameters({{"DATABASE", dbFaces}});
    return true;
}

void PplnWrapRecoFace::buildPipeline() { NewPipeline(); }

std::size_t PplnWrapRecoFace::HeldBytes() {
    // HeldBytes may run on any thread while the worker drops the pipeline, so both take _mutex.
    std::lock_guard lock(_mutex);
    return _pipeline ? _pipeline->heldBytes() : 0;
}

void PplnWrapRecoFace::dropPipeline() {
    std::lock_guard lock(_mutex);
    _pipeline.reset();
}

bool PplnWrapRecoFace::Start() {
    KVO_LOG_INFO(kLogger, "PplnWrapRecoFace.Start");
    // Clearing first keeps a reused job from reporting the previous request's answer if this one
    // fails.
    ids.clear();
    scores.clear();
    // A reused job skips setParams and the build; the pipeline already runs with its database.
    if (_pipeline) return true;
    if (!setParams()) return false;
    buildPipeline();
    KVO_LOG_INFO(kLogger, "PplnWrapRecoFace.Start: pipeline start");
    try {
        _pipeline->start();
    } catch (const kvo::Exception& e) {
        KVO_LOG_ERROR(kLogger, "PplnWrapRecoFace.Start: _pipeline Exiting for kvo::Exception  exc="
                                   << kvo::log::clientTextForLog(e.what()));
        // A pipeline that never started must not be reused by the next request.
        dropPipeline();
        return false;
    }
    return true;
}

bool PplnWrapRecoFace::Wait(nlohmann::json& result) {
    if (!_pipeline) {
        KVO_LOG_ERROR(kLogger, "PplnWrapRecoFace.Wait: NO pipeline");
        return false;
    }
    const std::string& imagePath = _requestInfo->getString("imagePath");
    try {
        // One input written, then one read of each output, keeps inputs and answers paired one to
        // one.
        _pipeline->writeInput("IMAGEPATH", std::string(imagePath));
        ids = _pipeline->readOutput<std::vector<std::int32_t>>("ids");
        scores = _pipeline->readOutput<std::vector<float>>("scores");
    } catch (...) {
        // A failed or half-read pipeline is out of step with its inputs: the
        // next request for this database starts afresh.
        dropPipeline();
        // The exception still reaches the caller after the drop.
        throw;
    }
    KVO_LOG_INFO(kLogger,
                 "PplnWrapRecoFace.Wait: ids.size=" << ids.size() << "  scores.size=" << scores.size()
                                                    << "  IMAGEPATH=" << kvo::log::clientTextForLog(imagePath));
    // Builds the answer over the shorter of the two lists.
    jsonifyResult(result, ids, scores);
    KVO_LOG_INFO(kLogger, "PplnWrapRecoFace.Wait: resultJson=" << compactJson(result));
    return true;
}

const char* PplnWrapRecoFace::logName() const { return "PplnWrapRecoFace"; }
