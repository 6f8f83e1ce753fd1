// Client-given video paths: only existing regular files reach a pipeline.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "jobs/common/videoFile.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;

// A symlink to a regular file passes. A named pipe, a directory and /dev/null get the not-regular
// reply, and only a missing path gets the does-not-exist reply.
TEST(VideoFile, OnlyExistingRegularFilesPass) {
    std::string pattern = (fs::temp_directory_path() / "vexa-video-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "clip.mp4") << "x";
    fs::create_symlink(dir / "clip.mp4", dir / "link.mp4");
    // mkfifo returns 0 once the named pipe exists, and mode 0600 limits it to the owner.
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    const struct {
        fs::path path;
        const char* reply;  // none: passes
        const char* logged;
    } cases[] = {
        {dir / "clip.mp4", nullptr, nullptr},
        {dir / "link.mp4", nullptr, nullptr},
        {dir / "none.mp4", "Video path does not exist", "Job.check: DOES NOT EXIST videoPath="},
        {dir / "pipe.mp4", "Video path is not a regular file", "Job.check: NOT A REGULAR FILE videoPath="},
        {dir, "Video path is not a regular file", "Job.check: NOT A REGULAR FILE videoPath="},
        {"/dev/null", "Video path is not a regular file", "Job.check: NOT A REGULAR FILE videoPath="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        vexa::test::LogCapture log;
        std::vector<std::string> replies;
        // Each rejected path must produce exactly one reply and a passing path none, as the vector
        // comparison below checks.
        const bool passed =
            checkVideoFile(c.path.string(), "Job.check", [&](const std::string& msg) { replies.push_back(msg); });
        EXPECT_EQ(passed, c.reply == nullptr);
        EXPECT_EQ(replies, c.reply ? std::vector<std::string>{c.reply} : std::vector<std::string>{});
        if (c.logged) {
            // The logged line is the caller's prefix and message, with the path appended directly
            // after the equals sign.
            EXPECT_TRUE(log.contains(c.logged + c.path.string()));
        }
    }
    fs::remove_all(dir);
}
