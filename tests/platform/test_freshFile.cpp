// Fresh files beside the ones they will replace: a name where anything already is stays as it was.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/core/freshFile.hpp"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class FreshFile : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The test name and process id give each test its own folder, and remove_all clears one
        // left by an earlier run.
        dir = fs::temp_directory_path() / ("vexa-fresh-" + std::to_string(::getpid()) + "-" + test);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Hands out `suffixes` in order, counting them; fails with ENOSPC past the last.
    kvo::FreshSuffix suffixesOf(std::vector<std::string> suffixes) {
        // The suffix list is copied into the lambda, but the count is the member `tried`, so tests
        // read it afterwards and reset it between cases. With {"taken"}, the first call yields
        // "taken", the second fails without counting.
        return [this, suffixes = std::move(suffixes)](std::string& suffix) {
            if (tried == suffixes.size()) {
                errno = ENOSPC;
                return false;
            }
            suffix = suffixes[tried++];
            return true;
        };
    }

    fs::path dir;
    std::size_t tried = 0;
};

TEST_F(FreshFile, ANameWhereAnythingIsIsLeftAsItWasAndTheNextOneTaken) {
    const fs::path path = dir / "picture.jpg";
    const fs::path target = dir / "target";
    std::ofstream(target) << "kept";
    // Each name is occupied a different way: a link to a real file, a link to nothing, and a plain
    // file.
    fs::create_symlink(target, path.string() + ".link");
    fs::create_symlink(dir / "nowhere", path.string() + ".dangling");
    std::ofstream(path.string() + ".taken") << "taken";

    std::string created;
    // The first three suffixes hit occupied names and are skipped, so the file lands at ".fresh"
    // after four tries.
    const int fd = kvo::createFreshBeside(path, created, suffixesOf({"link", "dangling", "taken", "fresh"}));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);

    EXPECT_EQ(created, path.string() + ".fresh");
    EXPECT_EQ(tried, 4u);
    EXPECT_EQ(fileBytes(created), "new");
    // The new file is readable and writable by its owner alone.
    EXPECT_EQ(fs::status(created).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Nothing was written through a link, nothing created at a dangling one's target, nothing cut short.
    EXPECT_EQ(fs::read_symlink(path.string() + ".link"), target);
    EXPECT_EQ(fileBytes(target), "kept");
    EXPECT_EQ(fs::read_symlink(path.string() + ".dangling"), dir / "nowhere");
    // The dangling link's target still does not exist, so nothing was created through it.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(fileBytes(path.string() + ".taken"), "taken");
}

TEST_F(FreshFile, AFailureOtherThanATakenNameEndsTheAttempts) {
    const struct {
        const char* what;
        fs::path path;
        std::vector<std::string> suffixes;
        int error;
        std::size_t tried;
    } cases[] = {
        {"no folder", dir / "missing" / "picture.jpg", {"a", "b"}, ENOENT, 1},
        {"every name taken, then no suffix", dir / "picture.jpg", {"taken"}, ENOSPC, 1},
    };
    std::ofstream(dir / "picture.jpg.taken") << "taken";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tried = 0;
        std::string created;
        // Clearing errno keeps a value left by an earlier call from passing the check.
        errno = 0;
        EXPECT_EQ(kvo::createFreshBeside(c.path, created, suffixesOf(c.suffixes)), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(tried, c.tried);
    }
    EXPECT_EQ(fileBytes(dir / "picture.jpg.taken"), "taken");
    // The missing parent folder is not created along the way.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
