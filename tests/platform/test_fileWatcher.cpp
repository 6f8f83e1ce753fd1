// FileWatcher: finished saves are reported, half-written files are not.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/apptools/FileWatcher.hpp"

namespace {

namespace fs = std::filesystem;

// Records each callback as a "directory|fileName" key paired with its action, in arrival order;
// the first argument is ignored.
struct Recorder : kvo::FileWatchListener {
    void handleFileAction(std::uint32_t, const std::string& directory, const std::string& fileName,
                          int action) override {
        events.emplace_back(directory + "|" + fileName, action);
    }
    std::vector<std::pair<std::string, int>> events;
};

class FileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps two runs of the test binary from sharing a folder.
        dir_ = fs::temp_directory_path() / ("kvo-watch-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The watch is added before any file exists, so the first write in a test is seen as a
        // creation.
        watcher_.addWatch(dir_.string(), &recorder_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Events of what happened so far; inotify queues them before the call returns.
    std::vector<std::pair<std::string, int>> take() {
        // Callbacks arrive only inside update(), so events pile up between calls to take().
        watcher_.update();
        // Emptying the recorder means each take() returns only what happened since the previous
        // one.
        return std::exchange(recorder_.events, {});
    }
    // Builds the same key Recorder makes, so expected events can be written by file name.
    std::string at(const std::string& name) const { return dir_.string() + "|" + name; }

    fs::path dir_;
    kvo::FileWatcher watcher_;
    Recorder recorder_;
};

TEST_F(FileWatcherTest, AWriteCountsWhenTheFileIsClosedAndARenameAsAMoveIn) {
    {
        std::ofstream out(dir_ / "a.yaml");
        out << "first" << std::flush;
        // Created is reported as soon as the file appears, while the stream is still open.
        EXPECT_EQ(take(), (std::vector<std::pair<std::string, int>>{{at("a.yaml"), kvo::FileAction::Created}}));
        out << "second" << std::flush;
        EXPECT_TRUE(take().empty()) << "a file still being written is not announced";
    }
    // The stream closes at the end of the block above, and only then is the write reported as
    // Modified.
    EXPECT_EQ(take(), (std::vector<std::pair<std::string, int>>{{at("a.yaml"), kvo::FileAction::Modified}}));

    std::ofstream(dir_ / "a.yaml.tmp") << "third";
    // Drops the events of writing the temporary file, so the next check sees only the rename.
    take();
    fs::rename(dir_ / "a.yaml.tmp", dir_ / "a.yaml");
    // A rename inside the folder shows as Deleted for the old name followed by MovedIn for the new
    // one.
    EXPECT_EQ(take(), (std::vector<std::pair<std::string, int>>{{at("a.yaml.tmp"), kvo::FileAction::Deleted},
                                                                {at("a.yaml"), kvo::FileAction::MovedIn}}));
    fs::remove(dir_ / "a.yaml");
    EXPECT_EQ(take(), (std::vector<std::pair<std::string, int>>{{at("a.yaml"), kvo::FileAction::Deleted}}));
    EXPECT_TRUE(take().empty());
}

TEST(FileWatcher, AFolderThatCannotBeWatchedIsNamed) {
    kvo::FileWatcher watcher;
    Recorder recorder;
    try {
        watcher.addWatch("/no/such/folder", &recorder);
        ADD_FAILURE() << "watched a missing folder";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("/no/such/folder"), std::string::npos);
    }
}

}  // namespace
