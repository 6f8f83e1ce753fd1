// Job base class: pipeline loading, URL unescaping and the reply door to the hub.
#include "server/jobs/PplnWrap.h"

#include <filesystem>

#include "kvo/core/environment.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/ProtocolConstants.h"

static const char* const kLogger = "root";

std::mutex pipelineCreationMutex;

namespace {

// Relative to the installation folder, like the pipelines folder: the build
// puts node libraries and plug-ins there.
const char* const kPlatformNodesCompiled = "lib/PipelineNodes";
const char* const kPlatformNodesSubpipelines = "share/PipelineNodes";

// Replaces every occurrence. Each search restarts at the front of the text, so the replacement
// must not itself contain `from`, which holds for the three escapes used here.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
}

}  // namespace

// The pointer may be null; every method that reaches the hub checks it before use.
PplnWrap::PplnWrap(std::shared_ptr<RequestInfo> requestInfo) : _requestInfo(std::move(requestInfo)) {}

// The owned pipeline and the config members are destroyed after this body runs, so this line is
// logged before the pipeline goes away.
PplnWrap::~PplnWrap() { KVO_LOG_INFO(kLogger, "~PplnWrap"); }

// False unless a job class sets _reusable. Every query is logged with the value as 0 or 1.
bool PplnWrap::IsReusable() {
    KVO_LOG_INFO(kLogger, "PplnWrap.IsReusable: _reusable=" << (_reusable ? 1 : 0));
    return _reusable;
}

std::size_t PplnWrap::HeldBytes() { return 0; }

void PplnWrap::SetRequestInfo(std::shared_ptr<RequestInfo> requestInfo) { _requestInfo = std::move(requestInfo); }

// Base default for Start, Stop and Wait: it logs an error and returns false, so a caller sees that
// nothing ran.
bool PplnWrap::Start() {
    KVO_LOG_ERROR(kLogger, "PplnWrap.Start: UNIMPLEMENTED");
    return false;
}

bool PplnWrap::Stop() {
    KVO_LOG_ERROR(kLogger, "PplnWrap.Stop: UNIMPLEMENTED");
    return false;
}

bool PplnWrap::Wait(nlohmann::json&) {
    KVO_LOG_ERROR(kLogger, "PplnWrap.Wait: UNIMPLEMENTED");
    return false;
}

void PplnWrap::LoadPipelineConfig(kvo::PipelineConfig& config, const TextConfigKey& folderKey,
                                  const TextConfigKey& fileKey, const std::vector<std::string>& inputs,
                                  const std::vector<std::string>& outputs, const std::string& logPrefix,
                                  const char* filePrefix) {
    // The default pipelines folder sits beside the installation, like the
    // configuration and schema files.
    const std::string base = kvo::getenv("DIR_PIPELINES_BASE", kvo::resolve_path_relative_to_kvo("pipelines", false));
    // With a `filePrefix` of "x_" and a configured file "main.json", the file opened is
    // "x_main.json" in the job folder.
    std::string file = configValue(fileKey);
    if (filePrefix) file = filePrefix + file;
    const std::filesystem::path jobFolder = std::filesystem::path(base) / configValue(folderKey);
    const std::string mainPath = (jobFolder / file).string();

    KVO_LOG_INFO(kLogger, logPrefix << ".CreatePipeline: pathPipelineMain=" << mainPath);
    KVO_LOG_DETAIL(kLogger, logPrefix << ".CreatePipeline: pathSubPipelineMain=" << jobFolder.string());
    const std::string nodesCompiled = kvo::resolve_path_relative_to_kvo(kPlatformNodesCompiled, false);
    const std::string nodesSubpipelines = kvo::resolve_path_relative_to_kvo(kPlatformNodesSubpipelines, false);
    KVO_LOG_DETAIL(kLogger, logPrefix << ".CreatePipeline: pathPlatformNodesCXX=" << nodesCompiled);
    KVO_LOG_DETAIL(kLogger, logPrefix << ".CreatePipeline: pathPlatformNodesSubpipelines=" << nodesSubpipelines);

    // Assignment replaces whatever `config` held, so search paths and streams from an earlier load
    // do not carry over. They are added again below.
    config = kvo::PipelineConfig::load(mainPath);
    // Compiled nodes are looked up in the installation. Definition nodes are looked up in the
    // installation's shared folder and then in the job's own folder, which is where sub-pipelines
    // beside the main file are found.
    config.addSearchPath(kvo::NodeLanguage::Compiled, nodesCompiled);
    config.addSearchPath(kvo::NodeLanguage::Definition, nodesSubpipelines);
    config.addSearchPath(kvo::NodeLanguage::Definition, jobFolder.string());
    // Outputs are exposed before inputs, each with 0 as the second argument.
    for (const auto& name : outputs) config.exposeOutputStream(name, 0);
    for (const auto& name : inputs) config.exposeInputStream(name, 0);
}

void PplnWrap::NewPipeline() {
    // The lock is held until the function returns, so the pipeline being replaced is also
    // destroyed under it, after the new one is built.
    std::lock_guard lock(pipelineCreationMutex);
    _pipeline = std::make_unique<kvo::Pipeline>(_pipelineConfig, true);
}

std::shared_ptr<kvo::Pipeline> PplnWrap::NewSharedPipeline(const kvo::PipelineConfig& config) {
    // Shares the same mutex as NewPipeline, so shared and owned constructions never overlap.
    std::lock_guard lock(pipelineCreationMutex);
    return std::make_shared<kvo::Pipeline>(config, true);
}

void PplnWrap::sendSubscribed(const std::string& msgType, const nlohmann::json& payload) {
    // Passing the request as the subscriptions lets the hub drop, send or batch the message.
    sendToClient(msgType, payload, _requestInfo);
}

// The payload starts as an empty object, is filled by setStatusFailed, and goes out through the
// immediate path.
void PplnWrap::sendFailed(const std::string& msg) {
    nlohmann::json payload = nlohmann::json::object();
    setStatusFailed(payload, msg);
    sendProgressNow(payload);
}

// A null subscriptions pointer bypasses batching.
void PplnWrap::sendProgressNow(const nlohmann::json& payload) { sendToClient(protocol::kProgress, payload, nullptr); }

void PplnWrap::postRunning(std::int64_t frameNumber) {
    // Without a hub this returns silently, unlike sendToClient, which logs an error.
    if (!_requestInfo || !_requestInfo->messageHandler) return;
    // For frame 42 the body is {status: "running", result: {framenumber: 42}}. The hub queues it
    // with the request's subscriptions.
    _requestInfo->messageHandler->PostResponseInfo(
        protocol::kProgress, _requestInfo->clientKey, _requestInfo->requestID,
        {{protocol::kStatus, "running"}, {"result", {{"framenumber", frameNumber}}}}, _requestInfo);
}

void PplnWrap::flushBatches() {
    if (!_requestInfo || !_requestInfo->messageHandler) return;
    _requestInfo->messageHandler->FlushClientMessages(_requestInfo->clientKey, _requestInfo->requestID);
}

const char* PplnWrap::logName() const { return "PplnWrap"; }

void PplnWrap::sendToClient(const std::string& msgType, const nlohmann::json& payload,
                            std::shared_ptr<RequestInfo> subscriptions) {
    // Both the request and its hub must exist. logName() is virtual, so the log line names the job
    // class.
    if (!_requestInfo || !_requestInfo->messageHandler) {
        KVO_LOG_ERROR(kLogger, logName() << ".sendToClient: NO messageHandler for msgType=" << msgType);
        return;
    }
    _requestInfo->messageHandler->SendClientMessage(msgType, _requestInfo->clientKey, _requestInfo->requestID, payload,
                                                    std::move(subscriptions));
}

std::string PplnWrap::unescapeURL(const std::string& text) {
    std::string out = text;
    replaceAll(out, "%3A", ":");
    replaceAll(out, "%2F", "/");
    replaceAll(out, "%40", "@");
    if (out.find('%') != std::string::npos) KVO_LOG_ERROR(kLogger, "PplnWrap.unescapeURL - still a %: " << out);
    return out;
}

std::vector<std::string> stringSplit(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t position = 0;
    // Each piece runs from `position` to the next separator. Example: "a,,b" with ',' gives "a",
    // "" and "b", and "" gives one empty piece.
    for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, position)) {
        pieces.push_back(text.substr(position, at - position));
        position = at + 1;
    }
    pieces.push_back(text.substr(position));
    return pieces;
}
