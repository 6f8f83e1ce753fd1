// Every configuration key of the server: its name, the map the loader stores
// it in (by the key's type) and the default its readers pass.
#pragma once

#include <cstdint>
#include <string_view>

struct IntConfigKey {
    std::string_view name;
    std::int32_t defaultValue;
};

struct FloatConfigKey {
    std::string_view name;
    float defaultValue;
};

struct TextConfigKey {
    std::string_view name;
    std::string_view defaultValue;
};

namespace configKeys {

// Integer keys.
inline constexpr IntConfigKey kMaxPipelineThreadCount{"MaxPipelineThreadCount", 2};
inline constexpr IntConfigKey kWriteToEventArchive{"WriteToEventArchive", 0};  // read by nothing
inline constexpr IntConfigKey kImageQuality{"ImageQuality", 85};
inline constexpr IntConfigKey kMaxIdlePipelines{"MaxIdlePipelines", 8};
// MiB the idle jobs may keep together (loaded face tables); beyond it the least recently used go.
inline constexpr IntConfigKey kMaxIdlePipelinesMemoryMB{"MaxIdlePipelinesMemoryMB", 1024};
// Request ids a connection remembers for the duplicate rule; the oldest go first.
inline constexpr IntConfigKey kMaxRequestIDsPerConnection{"MaxRequestIDsPerConnection", 100000};
// Requests one client may have waiting for a worker; beyond it they fail.
inline constexpr IntConfigKey kMaxQueuedRequestsPerClient{"MaxQueuedRequestsPerClient", 1000};
// Jobs waiting in all, and the bytes they hold together (RequestInfo::heldBytes);
// beyond either the client holding the most bytes waiting gives way (its newest
// is dropped). Cancels wait apart, capped per client only.
inline constexpr IntConfigKey kMaxQueuedRequests{"MaxQueuedRequests", 10000};
inline constexpr IntConfigKey kMaxQueuedBytes{"MaxQueuedBytes", 32 * 1024 * 1024};
// Open connections; more are closed at once. 0: the open file limit less a
// quarter of it (at least 32), kept for job files, pipelines and the log.
inline constexpr IntConfigKey kMaxConnections{"MaxConnections", 0};
// Event loops that read, handle and answer connections, each on a thread of
// its own; 0: one per four processors, 1 to 4.
inline constexpr IntConfigKey kConnectionThreads{"ConnectionThreads", 0};
// Pictures and video frames larger than these are refused before they are
// decoded: megapixels (millions of pixels) and pixels a side.
inline constexpr IntConfigKey kMaxPictureMegapixels{"MaxPictureMegapixels", 100};
inline constexpr IntConfigKey kMaxPictureSide{"MaxPictureSide", 32768};
// Bytes queued for one connection and not yet written; beyond it the
// connection is closed (its key stays for a reconnect). At least one message.
inline constexpr IntConfigKey kMaxPendingOutputBytes{"MaxPendingOutputBytes", 16 * 1024 * 1024};

// Float keys.
inline constexpr FloatConfigKey kStatsLogInterval{"StatsLogInterval", 5.0f};
inline constexpr FloatConfigKey kThresholdDetectorConfidence{"ThresholdDetectorConfidence", 0.5f};
inline constexpr FloatConfigKey kThresholdMinObjectArea{"ThresholdMinObjectArea", 100.0f};
inline constexpr FloatConfigKey kThresholdLPregion{"ThresholdLPregion", 0.01f};
inline constexpr FloatConfigKey kThresholdMMCColor{"ThresholdMMCColor", 0.01f};
inline constexpr FloatConfigKey kThresholdMMCMakeModel{"ThresholdMMCMakeModel", 0.01f};

// Text keys. Every text key but RegionLabelGroups is reported as unknown
// when loaded, and used all the same.
inline constexpr TextConfigKey kRegionLabelGroups{"RegionLabelGroups", "us"};
inline constexpr TextConfigKey kTrackerType{"TrackerType", "cpuFast"};
inline constexpr TextConfigKey kJsonSchemaFile{"JsonSchemaFile", "jsonSchema.txt"};
inline constexpr TextConfigKey kLoggingBasePath{"LoggingBasePath", ""};
inline constexpr TextConfigKey kLoggingLevel{"LoggingLevel", "info"};

// Pipeline files: <DIR_PIPELINES_BASE>/<folder key>/<file key>.
inline constexpr TextConfigKey kPipelineDetectAnalyzeFolder{"PipelineDetectAnalyzeFolder", "undefined"};
inline constexpr TextConfigKey kPipelineDetectAnalyzeMain{"PipelineDetectAnalyzeMain", "undefined"};
inline constexpr TextConfigKey kPipelineFaceRecoFolder{"PipelineFaceRecoFolder", "undefined"};
inline constexpr TextConfigKey kPipelineRecoFaceEnrollMain{"PipelineRecoFaceEnrollMain", "undefined"};
inline constexpr TextConfigKey kPipelineRecoFaceIdentifyMain{"PipelineRecoFaceIdentifyMain", "undefined"};
inline constexpr TextConfigKey kPipelineTrackObjectsClassifyFolder{"PipelineTrackObjectsClassifyFolder", "undefined"};
inline constexpr TextConfigKey kPipelineTrackObjectsClassifyMain{"PipelineTrackObjectsClassifyMain", "undefined"};
inline constexpr TextConfigKey kPipelineTrackObjectsClassifySubMMC{"PipelineTrackObjectsClassifySubMMC", "undefined"};
inline constexpr TextConfigKey kPipelineTrackObjectsClassifySubLPR{"PipelineTrackObjectsClassifySubLPR", "undefined"};
inline constexpr TextConfigKey kPipelineTrackObjectsClassifySubFace{"PipelineTrackObjectsClassifySubFace", "undefined"};

// The loader types a value by these lists; any other key is a text key.
inline constexpr const IntConfigKey* kIntKeys[] = {&kMaxPipelineThreadCount,
                                                   &kWriteToEventArchive,
                                                   &kImageQuality,
                                                   &kMaxIdlePipelines,
                                                   &kMaxRequestIDsPerConnection,
                                                   &kMaxQueuedRequestsPerClient,
                                                   &kMaxConnections,
                                                   &kConnectionThreads,
                                                   &kMaxIdlePipelinesMemoryMB,
                                                   &kMaxPictureMegapixels,
                                                   &kMaxPictureSide,
                                                   &kMaxPendingOutputBytes,
                                                   &kMaxQueuedRequests,
                                                   &kMaxQueuedBytes};
inline constexpr const FloatConfigKey* kFloatKeys[] = {
    &kThresholdMMCColor,           &kThresholdMMCMakeModel, &kThresholdMinObjectArea,
    &kThresholdDetectorConfidence, &kThresholdLPregion,     &kStatsLogInterval,
};

// The keys that locate pipeline files: a job whose keys are missing cannot
// find its pipeline and fails.
inline constexpr const TextConfigKey* kPipelineKeys[] = {
    &kPipelineDetectAnalyzeFolder,         &kPipelineDetectAnalyzeMain,          &kPipelineFaceRecoFolder,
    &kPipelineRecoFaceEnrollMain,          &kPipelineRecoFaceIdentifyMain,       &kPipelineTrackObjectsClassifyFolder,
    &kPipelineTrackObjectsClassifyMain,    &kPipelineTrackObjectsClassifySubMMC, &kPipelineTrackObjectsClassifySubLPR,
    &kPipelineTrackObjectsClassifySubFace,
};

}  // namespace configKeys
