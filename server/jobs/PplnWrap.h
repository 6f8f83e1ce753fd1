// Base class of every job: pipeline loading and the reply door to the hub.
#pragma once

#include <cstdint>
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
    // Bytes the job keeps while idle (its pipeline's loaded data); 0 here.
    // Any thread; may take the job's _mutex.
    virtual std::size_t HeldBytes();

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

    // The reply door: jobs reach the client only through these. Callable from
    // any thread, also under _mutex, but not under the hub's own locks. With
    // no hub, sends log an error and posts and flushes do nothing.

    // Sends a `msgType` message of the request; its subscriptions decide
    // (0 drops, 1 sends, n batches "frame").
    void sendSubscribed(const std::string& msgType, const nlohmann::json& payload);
    // A "failed" progress with `msg`, written at once: never batched or dropped.
    void sendFailed(const std::string& msg);
    // A "progress" with `payload` (its "status" and "result"), written at
    // once like a failure: never batched or dropped by the subscriptions.
    void sendProgressNow(const nlohmann::json& payload);
    // Queues a "running" progress at `frameNumber` for the hub's sender
    // thread; the request's subscriptions decide when it is sent.
    void postRunning(std::int64_t frameNumber);
    // Sends what is left of the request's batches.
    void flushBatches();
    // Class name that prefixes the reply door's log lines.
    virtual const char* logName() const;

    std::shared_ptr<RequestInfo> _requestInfo;
    bool _reusable = false;
    std::unique_ptr<kvo::Pipeline> _pipeline;
    kvo::PipelineConfig _pipelineConfig;
    std::mutex _mutex;

private:
    // `subscriptions` null sends at once.
    void sendToClient(const std::string& msgType, const nlohmann::json& payload,
                      std::shared_ptr<RequestInfo> subscriptions);
};

// Splits at every separator; empty pieces are kept, the result is never empty.
std::vector<std::string> stringSplit(const std::string& text, char separator);
