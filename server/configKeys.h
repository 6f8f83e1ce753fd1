// Every configuration key of the server: its name, the map the loader stores
// it in (by the key's type), the default its readers pass and, for a number,
// the range the loader holds it to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// What the loader does with a number outside its key's range; it warns either way.
enum class OutOfRange {
    refuse,  // the key keeps its value: the default, or an earlier line's
    clamp,   // the nearest end of the range is taken
};

template <class T>
struct ConfigRange {
    T least;
    T most;
    OutOfRange outside;
};

struct IntConfigKey {
    std::string_view name;
    std::int32_t defaultValue;
    ConfigRange<std::int32_t> range;
};

struct FloatConfigKey {
    std::string_view name;
    float defaultValue;
    ConfigRange<float> range;
};

struct TextConfigKey {
    std::string_view name;
    std::string_view defaultValue;
};

namespace configKeys {

// Integer keys. A scale with fixed ends (JPEG quality, thread counts) is
// clamped, and so are the picture limits, whose nearest end was always
// taken; another bound on an amount refuses what lies outside it, since 0 or
// a negative there is a misreading ("none", "no limit") that the nearest end
// would turn into a crippled or an unbounded server.
inline constexpr OutOfRange kRefuse = OutOfRange::refuse;
inline constexpr OutOfRange kClamp = OutOfRange::clamp;
inline constexpr IntConfigKey kMaxPipelineThreadCount{"MaxPipelineThreadCount", 2, {2, 64, kClamp}};
inline constexpr IntConfigKey kWriteToEventArchive{"WriteToEventArchive", 0, {0, 1, kRefuse}};  // read by nothing
inline constexpr IntConfigKey kImageQuality{"ImageQuality", 85, {1, 100, kClamp}};
inline constexpr IntConfigKey kMaxIdlePipelines{"MaxIdlePipelines", 8, {0, 1000, kRefuse}};
// MiB the idle jobs may keep together (loaded face tables); beyond it the least recently used go.
inline constexpr IntConfigKey kMaxIdlePipelinesMemoryMB{"MaxIdlePipelinesMemoryMB", 1024, {0, 1024 * 1024, kRefuse}};
// Request ids a connection remembers for the duplicate rule; the oldest go first.
inline constexpr IntConfigKey kMaxRequestIDsPerConnection{"MaxRequestIDsPerConnection", 100000, {1, 1000000, kRefuse}};
// Requests one client may have waiting for a worker; beyond it they fail.
inline constexpr IntConfigKey kMaxQueuedRequestsPerClient{"MaxQueuedRequestsPerClient", 1000, {1, 1000000, kRefuse}};
// Jobs waiting in all, and the bytes they hold together (RequestInfo::heldBytes);
// beyond either the client holding the most bytes waiting gives way (its newest
// is dropped). Cancels wait apart, capped per client only.
inline constexpr IntConfigKey kMaxQueuedRequests{"MaxQueuedRequests", 10000, {1, 1000000, kRefuse}};
inline constexpr IntConfigKey kMaxQueuedBytes{"MaxQueuedBytes", 32 * 1024 * 1024, {1024, 2147483647, kRefuse}};
// Open connections; more are closed at once. 0: the open file limit less a
// quarter of it (at least 32), kept for job files, pipelines and the log.
inline constexpr IntConfigKey kMaxConnections{"MaxConnections", 0, {0, 1 << 20, kRefuse}};
// Event loops that read, handle and answer connections, each on a thread of
// its own; 0: one per four processors, 1 to 4.
inline constexpr IntConfigKey kConnectionThreads{"ConnectionThreads", 0, {0, 64, kClamp}};
// Pictures and video frames larger than these are refused before they are
// decoded: megapixels (millions of pixels) and pixels a side. Clamped, as
// values below 1 have long counted as 1.
inline constexpr IntConfigKey kMaxPictureMegapixels{"MaxPictureMegapixels", 100, {1, 10000, kClamp}};
inline constexpr IntConfigKey kMaxPictureSide{"MaxPictureSide", 32768, {1, 1 << 20, kClamp}};
// Bytes queued for one connection and not yet written; beyond it the
// connection is closed (its key stays for a reconnect). At least one message.
inline constexpr IntConfigKey kMaxPendingOutputBytes{
    "MaxPendingOutputBytes", 16 * 1024 * 1024, {10240, 1 << 30, kRefuse}};
// The log file: bytes a file holds before it is renamed vexa.1.log (the older
// ones move up by one), and the older files kept; the oldest goes beyond them.
inline constexpr IntConfigKey kLoggingFileBytes{"LoggingFileBytes", 10000000, {64 * 1024, 1 << 30, kRefuse}};
inline constexpr IntConfigKey kLoggingOldFiles{"LoggingOldFiles", 3, {1, 1000, kRefuse}};

// Float keys: scores and the object area are clamped to their scale; an
// interval below none or beyond a day is refused.
inline constexpr FloatConfigKey kStatsLogInterval{"StatsLogInterval", 5.0f, {0.0f, 86400.0f, kRefuse}};
inline constexpr FloatConfigKey kThresholdDetectorConfidence{"ThresholdDetectorConfidence", 0.5f, {0.0f, 1.0f, kClamp}};
inline constexpr FloatConfigKey kThresholdMinObjectArea{"ThresholdMinObjectArea", 100.0f, {0.0f, 1e9f, kClamp}};
inline constexpr FloatConfigKey kThresholdLPregion{"ThresholdLPregion", 0.01f, {0.0f, 1.0f, kClamp}};
inline constexpr FloatConfigKey kThresholdMMCColor{"ThresholdMMCColor", 0.01f, {0.0f, 1.0f, kClamp}};
inline constexpr FloatConfigKey kThresholdMMCMakeModel{"ThresholdMMCMakeModel", 0.01f, {0.0f, 1.0f, kClamp}};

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
                                                   &kMaxQueuedBytes,
                                                   &kLoggingFileBytes,
                                                   &kLoggingOldFiles};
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

// A default outside its own range would be refused or clamped by nobody: the
// readers take it as it is.
template <class Key, std::size_t N>
constexpr bool defaultsInRange(const Key* const (&keys)[N]) {
    for (const Key* key : keys) {
        if (key->range.least > key->range.most) return false;
        if (key->defaultValue < key->range.least || key->defaultValue > key->range.most) return false;
    }
    return true;
}
static_assert(defaultsInRange(kIntKeys), "an integer key's default lies outside its range");
static_assert(defaultsInRange(kFloatKeys), "a float key's default lies outside its range");

}  // namespace configKeys
