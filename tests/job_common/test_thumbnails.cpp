// Best-view thumbnails: file names, skipped crops, failures and the configured quality.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/common/thumbnails.h"
#include "server/VexaConfig.h"
#include "tests/support/JpegFiles.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using vexa::test::jpegSize;

namespace {

// Thumbnails are named from this id: the crop as kUid.jpg, or kUid.N.jpg for a positive number,
// and the full frame as frame_kUid.jpg.
const std::string kUid = "0123456789abcdef0123456789abcdef";
const char* const kPrefix = "SomeJob.writeThumbs";

class Thumbnails : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp and TearDown both load the configuration from a path that does not exist, so the
        // config file loaded in ConfiguredQualitySetsTheEncoding is replaced before the next test.
        VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
        std::string pattern = (fs::temp_directory_path() / "vexa-common-thumbs-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the created
        // folder's name. nullptr means no folder was made.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Writes the crop of track 3 under kUid, and an n of -1 leaves the number out of the file
    // name. frameJpeg lives in the fixture, so successive calls share it, and every failure reply
    // is collected in failures.
    bool writeTo(const fs::path& dir, const kvo::Mat& crop, std::int64_t n = -1,
                 const kvo::Mat& frame = kvo::Mat(16, 16)) {
        return writeBestViewThumbnails(dir.string(), {kUid, 3, crop}, frame, frameJpeg, n, kPrefix,
                                       [this](const std::string& msg) { failures.push_back(msg); });
    }
    bool write(const kvo::Mat& crop, std::int64_t n = -1, const kvo::Mat& frame = kvo::Mat(16, 16)) {
        return writeTo(folder, crop, n, frame);
    }
    std::size_t filesInFolder() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    fs::path folder;
    FrameJpeg frameJpeg;
    std::vector<std::string> failures;
};

// Pixels a JPEG encoder cannot squeeze much, so the quality shows in the size.
kvo::Mat noise(int rows, int cols) {
    kvo::Mat image(rows, cols);
    // A fixed seed gives the same pixels on each run, and each byte takes the top eight bits of
    // the 32-bit state.
    std::uint32_t state = 12345;
    for (int r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(cols * image.channels()); ++i) {
            state = state * 1664525u + 1013904223u;
            image.ptr(r)[i] = static_cast<std::uint8_t>(state >> 24);
        }
    }
    return image;
}

}  // namespace

TEST_F(Thumbnails, CropThenFullFrameNamedByUidAndNumber) {
    EXPECT_TRUE(write(kvo::Mat(8, 6), -1, kvo::Mat(16, 20)));
    // A Mat is built as rows by columns, while jpegSize gives width then height, so 8 rows by 6
    // columns reads back as (6, 8).
    EXPECT_EQ(jpegSize(folder / (kUid + ".jpg")), std::make_pair(6, 8));
    EXPECT_EQ(jpegSize(folder / ("frame_" + kUid + ".jpg")), std::make_pair(20, 16));

    // A positive number names the crop file only.
    fs::remove_all(folder);
    // The folder is emptied so that filesInFolder counts only what the numbered write produces:
    // the numbered crop and the unnumbered frame.
    fs::create_directory(folder);
    vexa::test::LogCapture log;
    EXPECT_TRUE(write(kvo::Mat(4, 4), 5));
    EXPECT_TRUE(jpegSize(folder / (kUid + ".5.jpg")).has_value());
    EXPECT_TRUE(jpegSize(folder / ("frame_" + kUid + ".jpg")).has_value());
    EXPECT_EQ(filesInFolder(), 2u);
    EXPECT_TRUE(log.contains(std::string(kPrefix) + ": OVERRIDE path=" + (folder / (kUid + ".5.jpg")).string()));
    EXPECT_TRUE(failures.empty());
}

TEST_F(Thumbnails, WithoutAFolderNothingIsWrittenAndNothingFails) {
    vexa::test::LogCapture log;
    // An empty folder string counts as success, writes nothing and only logs a skip.
    EXPECT_TRUE(writeTo("", kvo::Mat(8, 8)));
    EXPECT_EQ(filesInFolder(), 0u);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(log.contains(std::string(kPrefix) + ": skipped"));
}

TEST_F(Thumbnails, CropsOfTwoPixelsOrLessInADimensionAreSkipped) {
    const struct {
        int rows, cols;
        bool written;
    } cases[] = {{2, 8, false}, {8, 2, false}, {0, 0, false}, {3, 3, true}};
    // Two rows or columns is too small, and three by three is the smallest size written. A skipped
    // crop returns false without a failure reply, and its frame is not written either.
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directory(folder);
        // A rows value of 0 stands for a default-constructed empty Mat.
        EXPECT_EQ(write(c.rows == 0 ? kvo::Mat() : kvo::Mat(c.rows, c.cols)), c.written) << c.rows << "x" << c.cols;
        EXPECT_EQ(filesInFolder(), c.written ? 2u : 0u) << c.rows << "x" << c.cols;
        if (c.written) {
            EXPECT_EQ(jpegSize(folder / (kUid + ".jpg")), std::make_pair(3, 3));
        }
    }
    EXPECT_TRUE(failures.empty());
}

TEST_F(Thumbnails, CropWriteFailureIsLoggedRepliedOnceAndStopsThere) {
    vexa::test::LogCapture log;
    const fs::path missing = folder / "missing";
    const std::string cropPath = (missing / (kUid + ".jpg")).string();
    // The missing subfolder is never created, so writing the crop into it fails.
    EXPECT_FALSE(writeTo(missing, kvo::Mat(8, 8)));
    EXPECT_EQ(failures, std::vector<std::string>{"FAILED to write thumbnail to path=" + cropPath});
    EXPECT_TRUE(log.contains(std::string(kPrefix) + ": kvo::ffmpeg::writeImage FAILED for path=" + cropPath +
                             "  kvo::Exception exc: "));
    // No pathFullFrame line is logged, so the full frame is not attempted after the crop failed.
    EXPECT_FALSE(log.contains("pathFullFrame="));
}

TEST_F(Thumbnails, ConfiguredQualitySetsTheEncoding) {
    // Each quality gets its own config file, reloaded, and its own folder. The noise crop keeps
    // the file size tied to the quality.
    const auto sizeAt = [this](int quality) {
        std::ofstream(folder / "cfg") << "ImageQuality:" << quality << "\n";
        VexaConfig::Create((folder / "cfg").string());
        const fs::path dir = folder / std::to_string(quality);
        fs::create_directory(dir);
        EXPECT_TRUE(writeTo(dir, noise(32, 32), -1, kvo::Mat(4, 4)));
        return fs::file_size(dir / (kUid + ".jpg"));
    };
    // Quality 10 must give less than half the bytes of quality 95.
    EXPECT_LT(sizeAt(10) * 2, sizeAt(95));
    EXPECT_TRUE(failures.empty());
}

TEST_F(Thumbnails, TracksOfOneFrameShareOneEncodeOfIt) {
    const std::string uidB = "fedcba9876543210fedcba9876543210";
    kvo::Mat frame = noise(24, 32);
    ASSERT_TRUE(write(kvo::Mat(4, 4), -1, frame));
    // Changed pixels (which a decoded frame never gets) show whether the second track encoded the frame again.
    frame.ptr(0)[0] ^= 0xFF;
    // Track B passes the same frame object and frameJpeg, and must get a frame file identical in
    // bytes to track 3's despite the flipped pixel.
    ASSERT_TRUE(writeBestViewThumbnails(folder.string(), {uidB, 4, kvo::Mat(4, 4)}, frame, frameJpeg, -1, kPrefix,
                                        [this](const std::string& msg) { failures.push_back(msg); }));
    const auto first = vexa::test::jpegBytes(folder / ("frame_" + kUid + ".jpg"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(vexa::test::jpegBytes(folder / ("frame_" + uidB + ".jpg")), first);

    // Another frame is encoded anew: this one shows the changed pixel.
    ASSERT_TRUE(write(kvo::Mat(4, 4), -1, frame.clone()));
    EXPECT_NE(vexa::test::jpegBytes(folder / ("frame_" + kUid + ".jpg")), first);
    EXPECT_TRUE(failures.empty());
}
