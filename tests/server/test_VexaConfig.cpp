// Loading the configuration file, its fallbacks, and reading keys with their defaults.
#include <algorithm>
#include <cctype>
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
// -7.5 is exact in float, so EXPECT_FLOAT_EQ against it compares the very value that was handed
// in.
constexpr float kNoFloat = -7.5f;
const std::string kNoString = "<default>";

// A uniquely named directory under the system temp path, removed with everything in it when the
// object goes out of scope.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vexacfg-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place, which is why the string's own
        // writable data is passed.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    // Binary mode writes "\r\n" bytes unchanged, which the CRLF case needs. Writing an existing
    // name replaces the file, and the temporary stream is closed before the path is returned.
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

// Sets an environment variable with overwrite and, on destruction, restores the earlier value or
// unsets it if there was none. Only the name pointer is stored, so it must outlive the object; the
// literals passed here do.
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

// One expected getter result. The variant's held type picks GetInt, GetFloat or GetString, and a
// sentinel value means the key must be absent from that getter's map.
struct Expect {
    std::string key;
    std::variant<int32_t, float, std::string> value;  // the getter follows the type
};

void checkExpectations(const VexaConfig& config, const std::vector<Expect>& expects) {
    for (const auto& e : expects) {
        // get_if yields null unless the variant holds that type, so int is tried first, then
        // float, and anything else is the string case.
        if (auto wantInt = std::get_if<int32_t>(&e.value)) {
            int32_t got = 0;
            // Every getter must return true even when it hands back the default, because sentinel
            // expectations go through this same check.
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

// One load scenario: a label for SCOPED_TRACE, the file's full text, and the getter results that
// text must produce.
struct LoadCase {
    const char* name;
    std::string content;
    std::vector<Expect> expects;
};

}  // namespace

// Runs in a fresh process so no earlier Create in this binary can hide the fault.
TEST(VexaConfigDeathTest, GetConfigBeforeCreateLogsAndReturnsNull) {
    // The "threadsafe" style starts the death test in a freshly executed copy of the binary, so
    // this process's earlier configuration cannot leak into it. Exit code 0 means GetConfig
    // returned null. Setting the level to info lets the error line reach stderr, where the regex
    // must find it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kvo::log::setLevel(kvo::log::info);
            std::exit(VexaConfig::GetConfig() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "\\[error\\] .*VexaConfig\\.GetConfig: VexaConfig::Create NEEDED");
}

TEST(VexaConfig, LoadTable) {
    // Each case is a whole file. Lines that are not exactly key:value set nothing; for example,
    // "TrackerType::a" has three parts and "TrackerType:" has one. Keys and values keep their
    // blanks, so " // x" is a key. Numbers must parse whole and fit. 2147483648 overflows int32_t,
    // 1e39 overflows float, and "1e3", "0x10", "2.0", "nan" and "inf" are refused. A refused
    // number is stored nowhere, not even as a string.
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
        {"numbers are read whole, blanks around them allowed",
         "ImageQuality:\t90 \nThresholdLPregion:+.25\nMaxPipelineThreadCount: 3\nThresholdMMCMakeModel:1e-2\n",
         {{"ImageQuality", 90},
          {"ThresholdLPregion", 0.25f},
          {"MaxPipelineThreadCount", 3},
          {"ThresholdMMCMakeModel", 0.01f}}},
        {"values that are no whole number or do not fit are ignored",
         "ImageQuality:abc\nMaxPipelineThreadCount:2147483648\nWriteToEventArchive:-2147483649\n"
         "StatsLogInterval:x1\nThresholdMMCColor:1e39\nThresholdMMCMakeModel:nan\nThresholdLPregion:+-1\n"
         "ThresholdMinObjectArea:inf\nThresholdDetectorConfidence:\nMaxQueuedRequests:1e3\n"
         "MaxQueuedRequestsPerClient:7abc\nMaxIdlePipelines:2.0\nMaxConnections:0x10\nConnectionThreads:- 1\n",
         {{"ImageQuality", kNoInt},
          {"MaxPipelineThreadCount", kNoInt},
          {"WriteToEventArchive", kNoInt},
          {"StatsLogInterval", kNoFloat},
          {"ThresholdMMCColor", kNoFloat},
          {"ThresholdMMCMakeModel", kNoFloat},
          {"ThresholdLPregion", kNoFloat},
          {"ThresholdMinObjectArea", kNoFloat},
          {"ThresholdDetectorConfidence", kNoFloat},
          {"MaxQueuedRequests", kNoInt},
          {"MaxQueuedRequestsPerClient", kNoInt},
          {"MaxIdlePipelines", kNoInt},
          {"MaxConnections", kNoInt},
          {"ConnectionThreads", kNoInt},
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
    // One directory serves every case; "case.cfg" is rewritten each time.
    TempDir dir;
    LogCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case, so no map carries keys over from an earlier case.
        VexaConfig config;
        config.Load(dir.write("case.cfg", c.content));
        checkExpectations(config, c.expects);
    }
}

// A number outside its key's range is refused (the key keeps its default or
// an earlier line's value) or clamped, as the key table says, with a warning
// naming the key, the value and the range.
TEST(VexaConfig, NumbersOutsideTheirRangeAreRefusedOrClampedWithAWarning) {
    // Each case has a one-line file, the getter result it must give, and the one warning it must
    // log. A refused number leaves the key unstored, so the sentinel comes back, and its warning
    // names what is kept. For "MaxQueuedRequests:50" followed by ":0", that is the earlier 50, not
    // the default 10000. A clamped number stores the bound, so ImageQuality:200 reads back as 100.
    // Ranges print with the stream's default format, so 1e9 shows as "1e+09".
    const struct {
        std::string content;
        Expect expect;
        std::string warning;  // empty: none
    } cases[] = {
        {"MaxQueuedRequests:-1\n",
         {"MaxQueuedRequests", kNoInt},
         "IGNORED out-of-range number for key=MaxQueuedRequests value=-1 range=1..1000000, keeps 10000"},
        {"MaxQueuedRequests:0\n",
         {"MaxQueuedRequests", kNoInt},
         "IGNORED out-of-range number for key=MaxQueuedRequests value=0 range=1..1000000, keeps 10000"},
        {"MaxQueuedRequestsPerClient:0\n",
         {"MaxQueuedRequestsPerClient", kNoInt},
         "IGNORED out-of-range number for key=MaxQueuedRequestsPerClient value=0 range=1..1000000, keeps 1000"},
        {"MaxQueuedRequests:1000001\n",
         {"MaxQueuedRequests", kNoInt},
         "IGNORED out-of-range number for key=MaxQueuedRequests value=1000001 range=1..1000000, keeps 10000"},
        {"MaxQueuedRequests:1000000\n", {"MaxQueuedRequests", 1000000}, ""},
        {"MaxQueuedRequests:1\n", {"MaxQueuedRequests", 1}, ""},
        {"MaxQueuedRequests:50\nMaxQueuedRequests:0\n",
         {"MaxQueuedRequests", 50},
         "IGNORED out-of-range number for key=MaxQueuedRequests value=0 range=1..1000000, keeps 50"},
        {"MaxQueuedRequests:1e3\n",
         {"MaxQueuedRequests", kNoInt},
         "IGNORED invalid number for key=MaxQueuedRequests value=1e3"},
        {"MaxQueuedRequests:7abc\n",
         {"MaxQueuedRequests", kNoInt},
         "IGNORED invalid number for key=MaxQueuedRequests value=7abc"},
        {"ImageQuality:0\n",
         {"ImageQuality", 1},
         "CLAMPED out-of-range number for key=ImageQuality value=0 range=1..100, takes 1"},
        {"ImageQuality:200\n",
         {"ImageQuality", 100},
         "CLAMPED out-of-range number for key=ImageQuality value=200 range=1..100, takes 100"},
        {"ImageQuality:100\n", {"ImageQuality", 100}, ""},
        {"MaxPipelineThreadCount:65\n",
         {"MaxPipelineThreadCount", 64},
         "CLAMPED out-of-range number for key=MaxPipelineThreadCount value=65 range=2..64, takes 64"},
        {"MaxConnections:-1\n",
         {"MaxConnections", kNoInt},
         "IGNORED out-of-range number for key=MaxConnections value=-1 range=0..1048576, keeps 0"},
        {"LoggingOldFiles:0\n",
         {"LoggingOldFiles", kNoInt},
         "IGNORED out-of-range number for key=LoggingOldFiles value=0 range=1..1000, keeps 3"},
        {"LoggingFileBytes:65535\n",
         {"LoggingFileBytes", kNoInt},
         "IGNORED out-of-range number for key=LoggingFileBytes value=65535 range=65536..1073741824, keeps 10000000"},
        {"ThresholdDetectorConfidence:1.5\n",
         {"ThresholdDetectorConfidence", 1.0f},
         "CLAMPED out-of-range number for key=ThresholdDetectorConfidence value=1.5 range=0..1, takes 1"},
        {"ThresholdMinObjectArea:-3\n",
         {"ThresholdMinObjectArea", 0.0f},
         "CLAMPED out-of-range number for key=ThresholdMinObjectArea value=-3 range=0..1e+09, takes 0"},
        {"StatsLogInterval:-0.5\n",
         {"StatsLogInterval", kNoFloat},
         "IGNORED out-of-range number for key=StatsLogInterval value=-0.5 range=0..86400, keeps 5"},
        {"StatsLogInterval:0\n", {"StatsLogInterval", 0.0f}, ""},
        {"StatsLogInterval:2.5s\n",
         {"StatsLogInterval", kNoFloat},
         "IGNORED invalid number for key=StatsLogInterval value=2.5s"},
    };
    TempDir dir;
    LogCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        VexaConfig config;
        config.Load(dir.write("case.cfg", c.content));
        checkExpectations(config, {c.expect});
        // Only warning-level startup lines are collected. In-range numbers such as
        // ImageQuality:100 or StatsLogInterval:0 must produce none at all, and a bad one exactly
        // one.
        std::vector<std::string> warnings;
        for (const StartupLine& line : config.LoadLines().lines())
            if (line.level == kvo::log::warning) warnings.push_back(line.text);
        const std::vector<std::string> expected =
            c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{"VexaConfig.Load: " + c.warning};
        EXPECT_EQ(warnings, expected);
    }
}

// What the loader keeps for the log file is what the log wrote, line for line.
TEST(VexaConfig, LoadLinesAreTheLinesTheLogWrote) {
    // The server root points at an empty directory, so only the given path can supply a file.
    TempDir dir, emptyRoot;
    ScopedEnv env("VEXA_SERVER_ROOT", emptyRoot.str());
    // The expected seven lines are: the load line, a clamp (200), an invalid number (7abc), a
    // three-part line, the unknown-key warning for TrackerType, and the dump lines for
    // ImageQuality (now 100) and TrackerType. MaxQueuedRequests is stored nowhere, so it has no
    // dump line.
    const std::string path =
        dir.write("lines.cfg", "ImageQuality:200\nMaxQueuedRequests:7abc\nTrackerType::a\nTrackerType:c\x01pu\n");
    LogCapture log;
    VexaConfig::Create(path);
    const VexaConfig* config = VexaConfig::GetConfig();
    ASSERT_NE(config, nullptr);

    // The level's numeric value indexes the name that LogCapture records, so each kept line can be
    // compared with a captured one; index 0 has no name.
    const char* const names[] = {"", "debug", "info", "warning", "error"};
    std::vector<LogCapture::Line> kept;
    for (const StartupLine& line : config->LoadLines().lines()) kept.push_back({names[line.level], line.text});
    EXPECT_EQ(kept, log.lines());
    EXPECT_EQ(kept.size(), 7u) << "loaded, clamped, invalid, 3 parts, unknown key, two echo lines";
    // The control byte 0x01 in the value must reach the log as the four characters \x01.
    EXPECT_TRUE(log.has("info", "VexaConfig.Load: config strings: TrackerType : c\\x01pu"));
}

// A kept line is the log's own form of it, bounded, so writing it again into
// the log file changes nothing; past the bound lines are only counted.
TEST(StartupLines, KeepsLinesAsTheLogWritesThemWithinItsBound) {
    // The long text is 5001 bytes, which must exceed the log's text bound so the kept copy gets
    // cut.
    const std::string longText = "x" + std::string(5000, 'y');
    StartupLines lines;
    EXPECT_EQ(lines.keep(kvo::log::info, "plain"), "plain");
    // keep returns the text unchanged for the caller to log, while the kept copy holds the escaped
    // form, so the tab becomes backslash-t.
    EXPECT_EQ(lines.keep(kvo::log::warning, "tab\there"), "tab\there");
    EXPECT_EQ(lines.keep(kvo::log::info, longText), longText);
    ASSERT_EQ(lines.lines().size(), 3u);
    EXPECT_EQ(lines.lines()[0], (StartupLine{kvo::log::info, "plain"}));
    EXPECT_EQ(lines.lines()[1], (StartupLine{kvo::log::warning, "tab\\there"}));
    const std::string& cut = lines.lines()[2].text;
    EXPECT_LE(cut.size(), kvo::log::kMaxTextBytes);
    EXPECT_EQ(kvo::log::escapeControl(cut), cut) << "written again, it would be cut again";
    // The cut copy ends with the number of dropped bytes. If 4000 bytes were kept before " ... [",
    // the suffix would read " ... [1001 bytes cut]".
    const std::size_t keptBytes = cut.find(" ... [");
    ASSERT_NE(keptBytes, std::string::npos) << cut;
    EXPECT_EQ(cut.substr(keptBytes), " ... [" + std::to_string(longText.size() - keptBytes) + " bytes cut]");

    while (lines.lines().size() < StartupLines::kMostLines) lines.keep(kvo::log::info, "more");
    // Filling exactly to kMostLines drops nothing. The next keep still returns its text, but only
    // increments notKept.
    EXPECT_EQ(lines.notKept(), 0u);
    EXPECT_EQ(lines.keep(kvo::log::info, "one too many"), "one too many");
    EXPECT_EQ(lines.lines().size(), StartupLines::kMostLines);
    EXPECT_EQ(lines.notKept(), 1u);
}

// The file mixes refused lines, a key the loader does not know, and a refused number after a good
// one.
TEST(VexaConfig, LoadLogsIgnoredLinesUnknownKeysAndDumpsSortedMaps) {
    TempDir dir;
    const std::string path = dir.write("log.cfg",
                                       "TrackerType::a\nTrackerType:\nTrackerType:cpu\nRegionLabelGroups:us\n"
                                       "StatsLogInterval:2.5\nThresholdLPregion:0.33333333\nMaxPipelineThreadCount:8\n"
                                       "ImageQuality:90\nImageQuality:bad\n");
    LogCapture log;
    VexaConfig config;
    config.Load(path);

    // A line with other than two parts is logged at info with its part count and skipped.
    EXPECT_TRUE(log.has("info", "VexaConfig.Load: found 3 components in oneLine=TrackerType::a"));
    EXPECT_TRUE(log.has("info", "VexaConfig.Load: found 1 components in oneLine=TrackerType:"));
    // TrackerType appears on three lines, but only the accepted ":cpu" line warns, so the
    // unknown-key warning appears once.
    EXPECT_TRUE(log.has("warning", "VexaConfig.Load: UNKNOWN config key=TrackerType"));
    EXPECT_EQ(log.countContaining("UNKNOWN config key="), 1u) << "RegionLabelGroups and typed keys are known";
    EXPECT_TRUE(log.has("warning", "VexaConfig.Load: IGNORED invalid number for key=ImageQuality value=bad"));

    std::vector<LogCapture::Line> dump;
    for (const auto& line : log.lines())
        if (line.text.find("VexaConfig.Load: config ") != std::string::npos) dump.push_back(line);
    // The dump lists ints, then floats, then strings, each sorted by key. Floats print with six
    // significant digits, so 0.33333333 shows as 0.333333. ImageQuality stays 90 because "bad" was
    // refused.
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
    // With no file read, not even an empty dump appears.
    EXPECT_EQ(log.countContaining("VexaConfig.Load: config "), 0u);
}

// The server root holds 92, so reading 91 proves the given path is tried, and used, before any
// fallback.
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

// A directory counts as the found candidate (1), so the search ends there. Load then finds no
// readable file and stores nothing, and the root's 92 is never loaded, as the single "Loading
// configuration from" line shows.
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
    // The share location is searched before VEXA_SERVER_ROOT, so an existing share file would make
    // this test read the wrong file.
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

// The second Create must replace the first configuration entirely: ImageQuality goes from 93 back
// to absent rather than keeping the old value.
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
    // A relative path that does not exist, with an empty server root, leaves no candidate at all.
    VexaConfig::Create("nowhere/absent.cfg");
    VexaConfig* config = VexaConfig::GetConfig();
    ASSERT_NE(config, nullptr);
    checkExpectations(*config, {{"ImageQuality", kNoInt}});
    EXPECT_TRUE(log.has("info", "Configuration not found at nowhere/absent.cfg. Using all defaults"));
}

TEST(VexaConfig, ShippedConfigurationHasEveryKeyWithItsDefault) {
    // The checks below list 37 keys. LoggingBasePath is expected absent, so its entry is commented
    // out or missing in the shipped file.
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
                                  {"LoggingFileBytes", 10000000},
                                  {"LoggingOldFiles", 3},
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
    // drain flushes pending log output before the captured text is tallied. 36 dump lines means
    // one per stored key.
    EXPECT_EQ(vexa::test::tallyLines(log.text(), "VexaConfig.Load: config ").all(), 37u - 1u);
}

namespace {

// A number as the configuration file's comments write it.
template <class Number>
std::string commentNumber(Number value) {
    // A value equal to its own truncation prints as a plain integer, so 5.0f gives "5" and 1e9f
    // gives "1000000000". Other values use default stream output, so 0.5f gives "0.5".
    if (static_cast<Number>(static_cast<long long>(value)) == value)
        return std::to_string(static_cast<long long>(value));
    std::ostringstream out;
    out << value;
    return out.str();
}

// The comment lines and entries from the last blank line before `key`'s entry to it.
std::string blockOf(const std::string& file, std::string_view key) {
    // The leading line feed and the trailing colon match whole keys only, so "MaxQueuedRequests"
    // does not match the "MaxQueuedRequestsPerClient:" line. A key on the file's very first line
    // is not found.
    const std::size_t entry = file.find("\n" + std::string(key) + ":");
    if (entry == std::string::npos) return "";
    // The block runs from the last blank line before the entry up to the entry's own line feed, so
    // it holds the preceding comments but not the entry itself.
    const std::size_t blank = file.rfind("\n\n", entry);
    return file.substr(blank == std::string::npos ? 0 : blank, entry - (blank == std::string::npos ? 0 : blank));
}

template <class Key, std::size_t N>
void expectDocumentedRanges(const std::string& file, const Key* const (&keys)[N]) {
    for (const Key* key : keys) {
        SCOPED_TRACE(std::string(key->name));
        std::string block = blockOf(file, key->name);
        // Lowercasing lets "Default" or "Range" in any case match the lowercase phrases searched
        // below.
        std::transform(block.begin(), block.end(), block.begin(), [](unsigned char c) { return std::tolower(c); });
        ASSERT_FALSE(block.empty()) << "no entry";
        // For ImageQuality (range 1..100, clamped) the block must contain "range 1..100, clamped".
        // For a key that is refused when out of range, that ", clamped" must be absent.
        const std::string range = "range " + commentNumber(key->range.least) + ".." + commentNumber(key->range.most);
        EXPECT_NE(block.find("default " + commentNumber(key->defaultValue)), std::string::npos) << block;
        EXPECT_NE(block.find(range), std::string::npos) << range << "\n" << block;
        const bool saysClamped = block.find(range + ", clamped") != std::string::npos;
        EXPECT_EQ(saysClamped, key->range.outside == OutOfRange::clamp) << block;
    }
}

}  // namespace

// The shipped file is the operator's reference: the comment of each number
// gives the default, the range and whether it is clamped, as the loader has them.
TEST(VexaConfig, ShippedConfigurationGivesEachNumbersDefaultAndRange) {
    // Reads the whole file into one string. The istreambuf iterators keep line feeds exactly, so
    // blank lines stay "\n\n".
    std::ifstream in(VEXA_SOURCE_DIR "/config/vexaServerConfig.cfg");
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expectDocumentedRanges(file, configKeys::kIntKeys);
    expectDocumentedRanges(file, configKeys::kFloatKeys);
}

// configValue reads the current configuration. A stored value wins; otherwise the key's own
// default comes back. MaxPipelineThreadCount is not in this file, so it gives 2.
// PipelineFaceRecoFolder gives "undefined", and after Create finds no file, ImageQuality gives 85.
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
    // Each case pairs a file with the pipeline keys it leaves unset. MissingKeys must list those
    // keys in kPipelineKeys order, not in file order.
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

// The version text must match exactly.
TEST(VexaConfig, Version) { EXPECT_EQ(getVexaVersion(), "2.2002.22"); }
