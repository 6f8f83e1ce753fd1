// The track-and-classify job's lifecycle over stand-in pipelines: cancel, a
// start that fails half-way, a job dropped after its start, and the final
// output document's write.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "kvo/core/Exception.hpp"
#include "tests/support/HangGuard.h"
#include "tests/support/LogCapture.h"
#include "tests/track_classify/TCPipelineFixture.h"

namespace tc_test {
namespace {

using ::testing::IsEmpty;

// Helpers that read a written file and list the entry names in a folder.
class TCLifecycle : public TCPipelineTest {
protected:
    // Reads the whole file; a file that cannot be opened gives an empty string.
    static std::string contents(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::vector<std::string> namesIn(const fs::path& folder) {
        std::vector<std::string> names;
        // directory_iterator order is unspecified, which is why callers only compare against
        // one-name lists.
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    }
};

}  // namespace

// Count -1 gives a main pipeline this test treats as endless. The test waits on another thread,
// cancels once a frame is stored, and expects Wait to return true, the pipelines to be released,
// no "failed" progress and no frame left open.
TEST_F(TCLifecycle, ACancelEndsAnEndlessVideoAndTheReader) {
    writePipelines({.count = -1}, {}, {});
    vexa::test::LogCapture log;
    RecordingJob job(makeRequest());
    ASSERT_TRUE(job.CreatePipeline());
    job.startPipelines();
    // Wait blocks until the pipelines end, so it runs on its own thread while this one polls and
    // cancels.
    auto waited = std::async(std::launch::async, [&] {
        json result = json::object();
        return job.Wait(result);
    });
    // Stopped once the reader, which starts after 400 ms, has stored a frame.
    for (const auto deadline = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
         job.storedCount == 0 && std::chrono::steady_clock::now() < deadline;) {
        // Polls every 10 ms, bounded by kHangGuard so a reader that never stores a frame cannot
        // stall the test; Stop runs either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stop returns true only while the job still holds pipelines.
    EXPECT_TRUE(job.Stop());
    // ASSERT because get() would block forever if Wait never returned.
    ASSERT_EQ(waited.wait_for(vexa::test::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_FALSE(job.hasPipelines());
    EXPECT_FALSE(job.Stop());  // a late cancel finds no pipeline
    EXPECT_FALSE(job.stored.empty());
    EXPECT_TRUE(log.contains("PplnWrapTrackObjectsClassify.OutputReader: exit with countFramesProgress="));
    EXPECT_THAT(withStatus(progress(), "failed"), IsEmpty());
    // framesOpen counts frames not yet closed; zero means every frame was released.
    EXPECT_EQ(framesOpen, 0);
}

// With "NoSuchNodeType" in the pipelines, startPipelines throws kvo::Exception after logging the
// AnalyzeMMC start and before reaching AnalyzeLPR. The job must stop what it had started and end
// with no pipelines.
TEST_F(TCLifecycle, AStartFailingHalfWayReleasesThePipelinesItStarted) {
    writePipelines({.count = -1}, {}, {}, "NoSuchNodeType");
    vexa::test::LogCapture log;
    RecordingJob job(makeRequest());
    ASSERT_TRUE(job.CreatePipeline());
    EXPECT_THROW(job.startPipelines(), kvo::Exception);
    EXPECT_TRUE(log.contains("PplnWrapTrackObjectsClassify.Start: pipeline start AnalyzeMMC"));
    EXPECT_FALSE(log.contains("PplnWrapTrackObjectsClassify.Start: pipeline start AnalyzeLPR"));
    EXPECT_FALSE(job.hasPipelines());
    EXPECT_EQ(framesOpen, 0);  // the endless main pipeline was stopped and closed
    // With no pipelines, both Stop and Wait return false, and Wait logs "NO pipeline".
    EXPECT_FALSE(job.Stop());
    json result = json::object();
    EXPECT_FALSE(job.Wait(result));
    EXPECT_TRUE(log.contains("PplnWrapTrackObjectsClassify.Wait: NO pipeline"));
}

// Destroying a started job without Stop or Wait still stops its pipelines. The 100 ms sleep lets
// them run first, and framesOpen is 0 once the scope ends.
TEST_F(TCLifecycle, AJobDroppedAfterItsStartStopsItsPipelines) {
    writePipelines({.count = -1}, {}, {});
    {
        RecordingJob job(makeRequest());
        ASSERT_TRUE(job.CreatePipeline());
        job.startPipelines();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(framesOpen, 0);
}

// A symlink to another file sits at the output path. The write must replace the link with a
// regular file and leave the link's target unchanged.
TEST_F(TCLifecycle, TheFinalOutputReplacesALinkPlantedInItsPlaceWithoutFollowingIt) {
    fs::create_directories(dir / "out");
    const fs::path target = dir / "out" / "VexaTemp.txt";
    std::ofstream(dir / "secret.txt") << "keep";
    fs::create_symlink(dir / "secret.txt", target);

    RecordingJob job(makeRequest());
    EXPECT_TRUE(job.writeFinalOutput(target.string(), R"({"objects":[]})"));
    EXPECT_EQ(contents(dir / "secret.txt"), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(contents(target), R"({"objects":[]})");
    // Masking with perms::all drops the set-id and sticky bits before comparing with rw-r--r--.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Only the final name remains, so no intermediate file from the write is left in the folder.
    EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"VexaTemp.txt"});
    // Exactly one progress message, "outputwritten", carrying the path.
    EXPECT_EQ(progress(),
              std::vector<json>({{{"status", "outputwritten"}, {"result", {{"outputpath", target.string()}}}}}));
}

// Each unwritable path returns false and sends one "failed" message that names the path.
TEST_F(TCLifecycle, AFinalOutputThatCannotBeWrittenIsReportedFailedNotWritten) {
    // A non-empty directory named VexaTemp.txt stands where the file would go.
    fs::create_directories(dir / "out" / "VexaTemp.txt" / "inside");
    const struct {
        const char* what;
        fs::path path;
    } cases[] = {{"folder missing", dir / "none" / "VexaTemp.txt"},
                 {"a folder in its place", dir / "out" / "VexaTemp.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingJob job(makeRequest());
        EXPECT_FALSE(job.writeFinalOutput(c.path.string(), "{}"));
        EXPECT_EQ(
            progress(),
            std::vector<json>({{{"status", "failed"},
                                {"result", {{"msg", "FAILED to write final output to path=" + c.path.string()}}}}}));
    }
    // After both cases the folder still holds only that directory.
    EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"VexaTemp.txt"});  // no temporary left behind
}

}  // namespace tc_test
