// Loading the configuration file, its fallbacks, and reading keys with their defaults.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogTally.h"

namespace fs = std::filesystem;

namespace {

using vexa::test::LogCapture;

// Sentinels handed to the getters as defaults: seeing one back means the key
// is not stored in that getter's map.
constexpr int32_t kNoInt = -777;
constexpr float kNoFloat = -7.5f;
const std::string kNoString = "<default>";

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vexacfg-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string write(const std::string& name, const std::string& content) const {
        const fs::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    std::string str() const { return path_.string(); }
    fs::path path() const { return path_; }

private:
    fs::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous_)
            setenv(name_, previous_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

struct Expect {
    std::string key;
    std::variant<int32_t, float, std::string> value;  // the getter follows the type
};

void checkExpectations(const VexaConfig& config, const std::vector<Expect>& expects) {
    for (const auto& e : expects) {
        if (auto wantInt = std::get_if<int32_t>(&e.value)) {
            int32_t got = 0;
            EXPECT_TRUE(config.GetInt(e.key, got, kNoInt));
            EXPECT_EQ(got, *wantInt) << "GetInt(\"" << e.key << "\")";
        } else if (auto wantFloat = std::get_if<float>(&e.value)) {
            float got = 0;
            EXPECT_TRUE(config.GetFloat(e.key, got, kNoFloat));
            EXPECT_FLOAT_EQ(got, *wantFloat) << "GetFloat(\"" << e.key << "\")";
        } else {
            std::string got;
            EXPECT_TRUE(config.GetString(e.key, got, kNoString));
            EXPECT_EQ(got, std::get<std::string>(e.value)) << "GetString(\"" << e.key << "\")";
        }
    }
}

struct LoadCase {
    const char* name;
    std::string content;
    std::vector<Expect> expects;
};

}  // namespace

// Runs in a fresh process so no earlier Create in this binary can hide the fault.
TEST(VexaConfigDeathTest, GetConfigBeforeCreateLogsAndReturnsNull) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kvo::log::setLevel(kvo::log::info);
            std::exit(VexaConfig::GetConfig() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "\\[error\\] .*VexaConfig\\.GetConfig: VexaConfig::Create NEEDED");
}

TEST(VexaConfig, LoadTable) {
    const std::vector<LoadCase> cases = {
        {"values are typed by key",
         "ImageQuality:90\nStatsLogInterval:2.5\nTrackerType:gpu\nRegionLabelGroups:us,eu\n",
         {{"ImageQuality", 90},
          {"StatsLogInterval", 2.5f},
          {"TrackerType", std::string("gpu")},
          {"RegionLabelGroups", std::string("us,eu")}}},
        {"the last line of a key wins",
         "MaxPipelineThreadCount:4\nTrackerType:a\nMaxPipelineThreadCount:6\nTrackerType:b\n",
         {{"MaxPipelineThreadCount", 6}, {"TrackerType", std::string("b")}}},
        {"only // at the start makes a comment",
         "//TrackerType:x\n // x:y\n/\nJsonSchemaFile:a//b\n",
         {{"TrackerType", kNoString}, {" // x", std::string("y")}, {"JsonSchemaFile", std::string("a//b")}}},
        {"lines of one or three parts are ignored",
         "TrackerType::a\nTrackerType:\nLoggingLevel:a:b\n:\nJsonSchemaFile:s.txt\n",
         {{"TrackerType", kNoString},
          {"LoggingLevel", kNoString},
          {"", kNoString},
          {"JsonSchemaFile", std::string("s.txt")}}},
        {"a double colon at the end leaves an empty value", "LoggingLevel::\n", {{"LoggingLevel", std::string("")}}},
        {"nothing is trimmed around the colon",
         "MaxPipelineThreadCount: 8\nLoggingLevel: info\nTrackerType :x\nImageQuality :5\n",
         {{"MaxPipelineThreadCount", 8},
          {"LoggingLevel", std::string(" info")},
          {"TrackerType", kNoString},
          {"TrackerType ", std::string("x")},
          {"ImageQuality", kNoInt},
          {"ImageQuality ", std::string("5")}}},
        {"numbers stop at the first character that cannot continue them",
         "ImageQuality:12abc\nStatsLogInterval:2.5s\nThresholdLPregion:+.25\nMaxPipelineThreadCount:\t-3\n"
         "WriteToEventArchive:-2147483648\nThresholdMMCColor:0x10\nThresholdMMCMakeModel:1e-2x\n",
         {{"ImageQuality", 12},
          {"StatsLogInterval", 2.5f},
          {"ThresholdLPregion", 0.25f},
          {"MaxPipelineThreadCount", -3},
          {"WriteToEventArchive", INT32_MIN},
          {"ThresholdMMCColor", 0.0f},
          {"ThresholdMMCMakeModel", 0.01f}}},
        {"values that are no number or do not fit are ignored",
         "ImageQuality:abc\nMaxPipelineThreadCount:2147483648\nWriteToEventArchive:-2147483649\n"
         "StatsLogInterval:x1\nThresholdMMCColor:1e39\nThresholdMMCMakeModel:nan\nThresholdLPregion:+-1\n"
         "ThresholdMinObjectArea:inf\nThresholdDetectorConfidence:\n",
         {{"ImageQuality", kNoInt},
          {"MaxPipelineThreadCount", kNoInt},
          {"WriteToEventArchive", kNoInt},
          {"StatsLogInterval", kNoFloat},
          {"ThresholdMMCColor", kNoFloat},
          {"ThresholdMMCMakeModel", kNoFloat},
          {"ThresholdLPregion", kNoFloat},
          {"ThresholdMinObjectArea", kNoFloat},
          {"ThresholdDetectorConfidence", kNoFloat},
          {"ImageQuality", kNoString},
          {"StatsLogInterval", kNoString}}},
        {"an ignored value keeps the earlier one",
         "ImageQuality:70\nImageQuality:x\nStatsLogInterval:3\nStatsLogInterval:-\n",
         {{"ImageQuality", 70}, {"StatsLogInterval", 3.0f}}},
        {"CRLF lines and a last line without line feed",
         "ImageQuality:90\r\nLoggingLevel:debug\r\n\r\n//c\r\nTrackerType:t",
         {{"ImageQuality", 90}, {"LoggingLevel", std::string("debug")}, {"TrackerType", std::string("t")}}},
        {"a getter looks only in its own map, keys are case-sensitive",
         "MaxPipelineThreadCount:8\nTrackerType:cpu\nStatsLogInterval:3\nimagequality:5\n",
         {{"MaxPipelineThreadCount", kNoString},
          {"MaxPipelineThreadCount", kNoFloat},
          {"TrackerType", kNoInt},
          {"StatsLogInterval", kNoInt},
          {"StatsLogInterval", kNoString},
          {"ImageQuality", kNoInt},
          {"imagequality", std::string("5")}}},
    };
    TempDir dir;
    LogCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VexaConfig config;
        config.Load(dir.write("case.cfg", c.content));
        checkExpectations(config, c.expects);
    }
}

TEST(VexaConfig, LoadLogsIgnoredLinesUnknownKeysAndDumpsSortedMaps) {
    TempDir dir;
    const std::string path = dir.write("log.cfg",
                                       "TrackerType::a\nTrackerType:\nTrackerType:cpu\nRegionLabelGroups:us\n"
                                       "StatsLogInterval:2.5\nThresholdLPregion:0.33333333\nMaxPipelineThreadCount:8\n"
                                       "ImageQuality:90\nImageQuality:bad\n");
    LogCapture log;
    VexaConfig config;
    config.Load(path);

    EXPECT_TRUE(log.has("info", "VexaConfig.Load: found 3 components in oneLine=TrackerType::a"));
    EXPECT_TRUE(log.has("info", "VexaConfig.Load: found 1 components in oneLine=TrackerType:"));
    EXPECT_TRUE(log.has("warning", "VexaConfig.Load: UNKNOWN config key=TrackerType"));
    EXPECT_EQ(log.countContaining("UNKNOWN config key="), 1u) << "RegionLabelGroups and typed keys are known";
    EXPECT_TRUE(log.has("warning", "VexaConfig.Load: IGNORED invalid number for key=ImageQuality value=bad"));

    std::vector<LogCapture::Line> dump;
    for (const auto& line : log.lines())
        if (line.text.find("VexaConfig.Load: config ") != std::string::npos) dump.push_back(line);
    const std::vector<LogCapture::Line> expected = {
        {"info", "VexaConfig.Load: config ints: ImageQuality : 90"},
        {"info", "VexaConfig.Load: config ints: MaxPipelineThreadCount : 8"},
        {"info", "VexaConfig.Load: config floats: StatsLogInterval : 2.5"},
        {"info", "VexaConfig.Load: config floats: ThresholdLPregion : 0.333333"},
        {"info", "VexaConfig.Load: config strings: RegionLabelGroups : us"},
        {"info", "VexaConfig.Load: config strings: TrackerType : cpu"},
    };
    EXPECT_EQ(dump, expected);
}

TEST(VexaConfig, LoadOfMissingFileWarnsAndStoresNothing) {
    TempDir dir;
    const std::string path = dir.str() + "/absent.cfg";
    LogCapture log;
    VexaConfig config;
    config.Load(path);
    EXPECT_TRUE(log.has("warning", "Vexa config not found at " + path));
    EXPECT_EQ(log.countContaining("VexaConfig.Load: config "), 0u);
}

TEST(VexaConfig, CreateLoadsTheConfigPathFirst) {
    TempDir dir, root;
    const std::string path = dir.write("mine.cfg", "ImageQuality:91\n");
    root.write("vexaServerConfig.cfg", "ImageQuality:92\n");
    ScopedEnv env("VEXA_SERVER_ROOT", root.str());
    LogCapture log;

    VexaConfig::Create(path);
    VexaConfig* config = VexaConfig::GetConfig();
    ASSERT_NE(config, nullptr);
    checkExpectations(*config, {{"ImageQuality", 91}});
    EXPECT_TRUE(log.has("info", "Loading configuration from (1) " + path));
}

TEST(VexaConfig, CreateWithDirectoryAsConfigPathLoadsNothingAndStops) {
    TempDir dir, root;
    root.write("vexaServerConfig.cfg", "ImageQuality:92\n");
    ScopedEnv env("VEXA_SERVER_ROOT", root.str());
    LogCapture log;

    VexaConfig::Create(dir.str());
    VexaConfig* config = VexaConfig::GetConfig();
    ASSERT_NE(config, nullptr);
    checkExpectations(*config, {{"ImageQuality", kNoInt}});
    EXPECT_TRUE(log.has("info", "Loading configuration from (1) " + dir.str()));
    EXPECT_TRUE(log.has("warning", "Vexa config not found at " + dir.str()));
    EXPECT_EQ(log.countContaining("Loading configuration from"), 1u);
}

TEST(VexaConfig, CreateFallsBackToServerRoot) {
    ASSERT_FALSE(fs::exists("/home/ShareConfig/vexaServerConfig.cfg"))
        << "a share configuration on this machine would be taken before VEXA_SERVER_ROOT";
    TempDir dir, root;
    const std::string rootFile = root.write("vexaServerConfig.cfg", "ImageQuality:92\nTrackerType:root\n");
    ScopedEnv env("VEXA_SERVER_ROOT", root.str());
    LogCapture log;

    VexaConfig::Create(dir.str() + "/absent.cfg");
    VexaConfig* config = VexaConfig::GetConfig();
    ASSERT_NE(config, nullptr);
    checkExpectations(*config, {{"ImageQuality", 92}, {"TrackerType", std::string("root")}});
    EXPECT_TRUE(log.has("info", "Loading configuration from (3) " + rootFile));
}

TEST(VexaConfig, CreateWithNoFileAnywhereUsesDefaultsAndReplacesEarlierConfig) {
    ASSERT_FALSE(fs::exists("/home/ShareConfig/vexaServerConfig.cfg"))
        << "a share configuration on this machine would be found";
    TempDir dir, emptyRoot;
    dir.write("first.cfg", "ImageQuality:93\n");
    VexaConfig::Create(dir.str() + "/first.cfg");
    ASSERT_NE(VexaConfig::GetConfig(), nullptr);
    checkExpectations(*VexaConfig::GetConfig(), {{"ImageQuality", 93}});

    ScopedEnv env("VEXA_SERVER_ROOT", emptyRoot.str());
    LogCapture log;
    VexaConfig::Create("nowhere/absent.cfg");
    VexaConfig* config = VexaConfig::GetConfig();
    ASSERT_NE(config, nullptr);
    checkExpectations(*config, {{"ImageQuality", kNoInt}});
    EXPECT_TRUE(log.has("info", "Configuration not found at nowhere/absent.cfg. Using all defaults"));
}

TEST(VexaConfig, ShippedConfigurationHasEveryKeyWithItsDefault) {
    const std::string path = VEXA_SOURCE_DIR "/config/vexaServerConfig.cfg";
    LogCapture log;
    VexaConfig config;
    config.Load(path);

    checkExpectations(config, {
                                  {"MaxPipelineThreadCount", 2},
                                  {"WriteToEventArchive", 0},
                                  {"ImageQuality", 85},
                                  {"MaxIdlePipelines", 8},
                                  {"MaxRequestIDsPerConnection", 100000},
                                  {"MaxQueuedRequestsPerClient", 1000},
                                  {"MaxConnections", 0},
                                  {"ConnectionThreads", 0},
                                  {"MaxIdlePipelinesMemoryMB", 1024},
                                  {"MaxPictureMegapixels", 100},
                                  {"MaxPictureSide", 32768},
                                  {"MaxPendingOutputBytes", 16777216},
                                  {"MaxQueuedRequests", 10000},
                                  {"MaxQueuedBytes", 33554432},
                                  {"StatsLogInterval", 5.0f},
                                  {"ThresholdDetectorConfidence", 0.5f},
                                  {"ThresholdMinObjectArea", 100.0f},
                                  {"ThresholdLPregion", 0.01f},
                                  {"ThresholdMMCColor", 0.01f},
                                  {"ThresholdMMCMakeModel", 0.01f},
                                  {"RegionLabelGroups", std::string("us")},
                                  {"TrackerType", std::string("cpuFast")},
                                  {"JsonSchemaFile", std::string("jsonSchema.txt")},
                                  {"LoggingBasePath", kNoString},
                                  {"LoggingLevel", std::string("info")},
                                  {"PipelineDetectAnalyzeFolder", std::string("detect_analyze")},
                                  {"PipelineDetectAnalyzeMain", std::string("detect_analyze.yaml")},
                                  {"PipelineFaceRecoFolder", std::string("face")},
                                  {"PipelineRecoFaceEnrollMain", std::string("face_enroll.yaml")},
                                  {"PipelineRecoFaceIdentifyMain", std::string("face_identify.yaml")},
                                  {"PipelineTrackObjectsClassifyFolder", std::string("track_classify")},
                                  {"PipelineTrackObjectsClassifyMain", std::string("track_classify.yaml")},
                                  {"PipelineTrackObjectsClassifySubMMC", std::string("sub_mmc.yaml")},
                                  {"PipelineTrackObjectsClassifySubLPR", std::string("sub_lpr.yaml")},
                                  {"PipelineTrackObjectsClassifySubFace", std::string("sub_face.yaml")},
                              });
    // Every non-comment line is a well-formed entry of a known type, nothing more.
    EXPECT_EQ(log.countContaining("VexaConfig.Load: found "), 0u);
    EXPECT_EQ(log.countContaining("IGNORED"), 0u);
    // All but LoggingBasePath, past the site's first lines as one sum.
    kvo::log::drain();
    EXPECT_EQ(vexa::test::tallyLines(log.text(), "VexaConfig.Load: config ").all(), 35u - 1u);
}

TEST(VexaConfig, ConfigValueGivesTheStoredValueOrTheKeysDefault) {
    TempDir dir, emptyRoot;
    ScopedEnv env("VEXA_SERVER_ROOT", emptyRoot.str());
    // A float key written as an integer text still lands in the float map.
    dir.write("keys.cfg", "ImageQuality:90\nStatsLogInterval:2\nTrackerType:gpuExact\n");
    VexaConfig::Create(dir.str() + "/keys.cfg");
    EXPECT_EQ(configValue(configKeys::kImageQuality), 90);
    EXPECT_EQ(configValue(configKeys::kStatsLogInterval), 2.0f);
    EXPECT_EQ(configValue(configKeys::kTrackerType), "gpuExact");
    EXPECT_EQ(configValue(configKeys::kMaxPipelineThreadCount), 2);
    EXPECT_EQ(configValue(configKeys::kThresholdMinObjectArea), 100.0f);
    EXPECT_EQ(configValue(configKeys::kPipelineFaceRecoFolder), "undefined");
    VexaConfig::Create("nowhere/absent.cfg");
    EXPECT_EQ(configValue(configKeys::kImageQuality), 85);
}

TEST(VexaConfig, MissingKeysNamesThoseNoLineSetInTheOrderGiven) {
    TempDir dir;
    const std::vector<std::string> all = {
        "PipelineDetectAnalyzeFolder",
        "PipelineDetectAnalyzeMain",
        "PipelineFaceRecoFolder",
        "PipelineRecoFaceEnrollMain",
        "PipelineRecoFaceIdentifyMain",
        "PipelineTrackObjectsClassifyFolder",
        "PipelineTrackObjectsClassifyMain",
        "PipelineTrackObjectsClassifySubMMC",
        "PipelineTrackObjectsClassifySubLPR",
        "PipelineTrackObjectsClassifySubFace",
    };
    const struct {
        const char* name;
        std::string path;
        std::vector<std::string> missing;
    } cases[] = {
        {"shipped configuration", VEXA_SOURCE_DIR "/config/vexaServerConfig.cfg", {}},
        {"no pipeline key", dir.write("none.cfg", "ImageQuality:90\n"), all},
        // A line the loader refuses (no value) sets nothing.
        {"some set",
         dir.write("some.cfg",
                   "PipelineFaceRecoFolder:face\nPipelineDetectAnalyzeFolder:da\n"
                   "PipelineDetectAnalyzeMain:\nPipelineTrackObjectsClassifyFolder:tc\n"),
         {"PipelineDetectAnalyzeMain", "PipelineRecoFaceEnrollMain", "PipelineRecoFaceIdentifyMain",
          "PipelineTrackObjectsClassifyMain", "PipelineTrackObjectsClassifySubMMC",
          "PipelineTrackObjectsClassifySubLPR", "PipelineTrackObjectsClassifySubFace"}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        VexaConfig config;
        config.Load(c.path);
        EXPECT_EQ(config.MissingKeys(configKeys::kPipelineKeys), c.missing) << c.name;
    }
}

TEST(VexaConfig, Version) { EXPECT_EQ(getVexaVersion(), "2.2002.22"); }
