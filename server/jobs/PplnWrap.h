#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvo/engine/Pipeline.hpp"
#include "kvo/engine/PipelineConfig.hpp"
#include "server/configKeys.h"
#include "server/messaging/RequestInfo.h"

// Serialises every construction of an engine pipeline in the process.
// Lock order: the pool lock, then a job's _mutex, then this one.
extern std::mutex pipelineCreationMutex;

// Base of every job: the pool creates jobs by pipeline type and drives them
// only through these virtual operations.
class PplnWrap {
public:
    explicit PplnWrap(std::shared_ptr<RequestInfo> requestInfo);
    virtual ~PplnWrap();
    PplnWrap(const PplnWrap&) = delete;
    PplnWrap& operator=(const PplnWrap&) = delete;

    // Loads the job's pipeline configuration(s).
    virtual bool CreatePipeline() = 0;
    virtual bool IsReusable();
    virtual void SetRequestInfo(std::shared_ptr<RequestInfo> requestInfo);
    virtual bool Start();
    virtual bool Stop();
    // Blocks until the job has ended; may fill `result`.
    virtual bool Wait(nlohmann::json& result);
    // Whether an idle job may serve `request`, or a running one is the target of a cancel.
    virtual bool MatchesRequestInfo(std::shared_ptr<RequestInfo> request) = 0;

    std::shared_ptr<RequestInfo> GetRequestInfo() const { return _requestInfo; }

    // Loads <DIR_PIPELINES_BASE>/<folder>/<prefix><file> (folder and file from
    // the configuration keys) and exposes the streams, outputs first.
    static void LoadPipelineConfig(kvo::PipelineConfig& config, const TextConfigKey& folderKey,
                                   const TextConfigKey& fileKey, const std::vector<std::string>& inputs,
                                   const std::vector<std::string>& outputs, const std::string& logPrefix,
                                   const char* filePrefix = nullptr);
    static std::shared_ptr<kvo::Pipeline> NewSharedPipeline(const kvo::PipelineConfig& config);
    // Undoes "%3A", "%2F" and "%40"; any other escape is logged and kept.
    static std::string unescapeURL(const std::string& text);

protected:
    // Builds _pipeline from _pipelineConfig; does not start it.
    void NewPipeline();

    std::shared_ptr<RequestInfo> _requestInfo;
    bool _reusable = false;
    std::unique_ptr<kvo::Pipeline> _pipeline;
    kvo::PipelineConfig _pipelineConfig;
    std::mutex _mutex;
};

// Splits at every separator; empty pieces are kept, the result is never empty.
std::vector<std::string> stringSplit(const std::string& text, char separator);
