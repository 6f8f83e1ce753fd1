// Helpers every job shares: splitting, URL unescaping, configuration paths.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "server/VexaConfig.h"
#include "server/jobs/PplnWrap.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;

// Every separator splits, so n commas give n + 1 pieces: "," gives two empty pieces and the empty
// string gives one.
TEST(StringSplit, KeepsEmptyPieces) {
    const struct {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {",a", {"", "a"}},
        {"abc", {"abc"}},
        {"", {""}},
        {",", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(stringSplit(c.text, ','), c.pieces) << c.text;
}

TEST(UnescapeURL, OnlyThreeEscapesAreUndone) {
    vexa::test::LogCapture log;
    // Only the uppercase escapes %3A, %2F and %40 are decoded. A text with no % passes unchanged
    // and logs nothing.
    EXPECT_EQ(PplnWrap::unescapeURL("rtsp%3A%2F%2Fuser%40cam%2Fstream"), "rtsp://user@cam/stream");
    EXPECT_EQ(PplnWrap::unescapeURL("/data/clip.mp4"), "/data/clip.mp4");
    EXPECT_EQ(log.countContaining("still a %"), 0u);

    // Lowercase %3a and %20 are left as they are, and a line naming the whole text is logged once.
    EXPECT_EQ(PplnWrap::unescapeURL("/data/my%20clip%3a.mp4"), "/data/my%20clip%3a.mp4");
    EXPECT_EQ(log.countContaining("PplnWrap.unescapeURL - still a %: /data/my%20clip%3a.mp4"), 1u);
}

// The test config defines only the first two keys, so kNoFolder and kNoFile fall back to
// undefined.
constexpr TextConfigKey kTestFolder{"PipelineTestFolder", "undefined"};
constexpr TextConfigKey kTestMain{"PipelineTestMain", "undefined"};
constexpr TextConfigKey kNoFolder{"NoFolderKey", "undefined"};
constexpr TextConfigKey kNoFile{"NoFileKey", "undefined"};

class LoadPipelineConfigTest : public ::testing::Test {
protected:
    // DIR_PIPELINES_BASE points at the temporary folder. The config maps the folder key to jobs
    // and the main key to main.yaml, which is never written.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vexa-pipelines-" + std::to_string(::getpid()));
        fs::create_directories(dir / "jobs");
        ::setenv("DIR_PIPELINES_BASE", dir.c_str(), 1);
        std::ofstream(dir / "cfg") << "PipelineTestFolder:jobs\nPipelineTestMain:main.yaml\n";
        VexaConfig::Create((dir / "cfg").string());
    }
    void TearDown() override {
        ::unsetenv("DIR_PIPELINES_BASE");
        VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
        fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(LoadPipelineConfigTest, PathsComeFromTheKeysWithUndefinedForMissingOnes) {
    vexa::test::LogCapture log;
    kvo::PipelineConfig config;
    // Loading throws because main.yaml does not exist. The logged lines show the main path built
    // as base, folder and file, and the sub-pipeline path as base and folder.
    EXPECT_THROW(PplnWrap::LoadPipelineConfig(config, kTestFolder, kTestMain, {}, {}, "PplnWrapTest"), kvo::Exception);
    EXPECT_TRUE(log.contains("PplnWrapTest.CreatePipeline: pathPipelineMain=" + (dir / "jobs" / "main.yaml").string()));
    EXPECT_TRUE(log.contains("PplnWrapTest.CreatePipeline: pathSubPipelineMain=" + (dir / "jobs").string()));

    // The extra argument is prepended to the file name, giving stream_main.yaml.
    EXPECT_THROW(PplnWrap::LoadPipelineConfig(config, kTestFolder, kTestMain, {}, {}, "PplnWrapTest", "stream_"),
                 kvo::Exception);
    EXPECT_TRUE(log.contains("pathPipelineMain=" + (dir / "jobs" / "stream_main.yaml").string()));

    EXPECT_THROW(PplnWrap::LoadPipelineConfig(config, kNoFolder, kNoFile, {}, {}, "PplnWrapTest"), kvo::Exception);
    // Missing keys yield undefined for both the folder and the file under the base.
    EXPECT_TRUE(log.contains("pathPipelineMain=" + (dir / "undefined" / "undefined").string()));
}
