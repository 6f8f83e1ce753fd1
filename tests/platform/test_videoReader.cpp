// The video reader: frames converted ahead on threads of their own equal, pixel for pixel and in order, those
// converted on the decoding thread.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/videoio/VideoReader.hpp"
#include "kvo/videoio/writeImage.hpp"
#include "tests/support/TestMedia.h"

namespace fs = std::filesystem;

namespace {

class VideoReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("vexa_videoreader_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static inline fs::path dir_;
};

// Levels the encoder may move a pixel of the smooth pattern.
constexpr int kEncoderError = 20;

struct Read {
    std::vector<kvo::Mat> images;
    std::vector<std::int64_t> ticks;
};

// Every frame of `path`, all held at once, so none can share a buffer with another.
Read readAll(const std::string& path, int convertThreads) {
    kvo::ffmpeg::VideoReader reader(path, {false, 1, convertThreads, nullptr, false});
    Read read;
    kvo::ffmpeg::VideoReader::Frame frame;
    while (reader.read(frame)) {
        read.images.push_back(frame.image);
        read.ticks.push_back(frame.ticks);
    }
    return read;
}

// Index of the first row that differs, or -1.
int firstRowThatDiffers(const kvo::Mat& a, const kvo::Mat& b) {
    for (int row = 0; row < a.rows(); ++row) {
        if (std::memcmp(a.ptr(row), b.ptr(row), static_cast<std::size_t>(a.cols()) * 3) != 0) return row;
    }
    return -1;
}

// The largest difference of any pixel's channel from the drawn pattern.
int farthestFromPattern(const kvo::Mat& image, int index) {
    const kvo::Mat drawn = vexa::test::patternFrame(index, image.cols(), image.rows());
    int farthest = 0;
    for (int row = 0; row < image.rows(); ++row) {
        for (int i = 0; i < image.cols() * 3; ++i)
            farthest = std::max(farthest, std::abs(image.ptr(row)[i] - drawn.ptr(row)[i]));
    }
    return farthest;
}

void expectSameFrames(const Read& reference, const Read& read) {
    ASSERT_EQ(read.images.size(), reference.images.size());
    EXPECT_EQ(read.ticks, reference.ticks);
    for (std::size_t i = 0; i < read.images.size(); ++i) {
        ASSERT_EQ(read.images[i].rows(), reference.images[i].rows());
        ASSERT_EQ(read.images[i].cols(), reference.images[i].cols());
        EXPECT_EQ(firstRowThatDiffers(read.images[i], reference.images[i]), -1) << "frame " << i;
    }
}

}  // namespace

// Widths whose rows (98: chroma 49 bytes) end off every 8, 16 and 64 byte
// boundary, and more frames than are ever under way, so the converters' and
// the copies' row ends and the ring of frames in flight all show.
TEST_F(VideoReaderTest, FramesConvertedAheadEqualThoseConvertedOnTheDecodingThread) {
    const struct {
        int width;
        int height;
    } sizes[] = {{64, 48}, {98, 54}, {322, 182}};
    for (const auto& size : sizes) {
        const std::string path =
            (dir_ / ("pattern" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".mp4")).string();
        vexa::test::makePatternVideo(path, 13, size.width, size.height, 25);
        const Read reference = readAll(path, 0);
        ASSERT_EQ(reference.images.size(), 13u);
        // Every pixel converted, the last of each row too, whatever the buffer held before.
        for (std::size_t i = 0; i < reference.images.size(); ++i) {
            EXPECT_LE(farthestFromPattern(reference.images[i], static_cast<int>(i)), kEncoderError)
                << path << " frame " << i;
        }
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(path + ", convertThreads " + std::to_string(threads));
            expectSameFrames(reference, readAll(path, threads));
        }
    }
}

// A JPEG decodes to a full-range format of its own, which the copy must carry over.
TEST_F(VideoReaderTest, StillImagesConvertedAheadEqualThoseConvertedOnTheDecodingThread) {
    const std::string path = (dir_ / "pattern.jpg").string();
    kvo::ffmpeg::writeImage(path, vexa::test::patternFrame(3, 98, 54), 90, kvo::ffmpeg::kImageJpeg);
    const Read reference = readAll(path, 0);
    ASSERT_EQ(reference.images.size(), 1u);
    expectSameFrames(reference, readAll(path, 2));
}
