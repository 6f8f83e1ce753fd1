// The video reader on hostile pictures: sizes beyond the limits are refused from the header, damage is told.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include "kvo/videoio/VideoReader.hpp"
#include "kvo/videoio/pictureLimits.hpp"
#include "kvo/videoio/writeImage.hpp"
#include "tests/support/HostilePictures.h"
#include "tests/support/TestMedia.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The decoders' own default for their largest allocation.
constexpr std::size_t kLibraryAllocationLimit = INT_MAX;

class HostilePictures : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vexa_hostile_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        av_max_alloc(kLibraryAllocationLimit);
        kvo::ffmpeg::setPictureLimits({});
        fs::remove_all(dir_);
    }

    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string path = (dir_ / name).string();
        vexa::test::writeBytes(path, bytes);
        return path;
    }

    fs::path dir_;
};

// A small JPEG whose frame header claims width x height, followed by as many
// bytes as the decoder wants before it believes the claim.
Bytes jpegClaiming(const std::string& scratch, std::uint16_t width, std::uint16_t height) {
    kvo::ffmpeg::writeImage(scratch, vexa::test::patternFrame(0, 64, 48), 90, kvo::ffmpeg::kImageJpeg);
    Bytes jpeg = vexa::test::readBytes(scratch);
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            jpeg.resize(jpeg.size() + (width / 8 + 1) * (height / 8 + 1) / 4, 0);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header in " << scratch;
    return jpeg;
}

// How many frames `path` gives, or the text of what reading it threw.
std::string readOutcome(const std::string& path, bool refuseDamaged = false, int convertThreads = 0) {
    try {
        kvo::ffmpeg::VideoReader reader(path, {false, 1, convertThreads, nullptr, refuseDamaged});
        kvo::ffmpeg::VideoReader::Frame frame;
        int frames = 0;
        while (reader.read(frame)) ++frames;
        return std::to_string(frames) + " frames";
    } catch (const kvo::ffmpeg::DamagedInput& e) {
        return std::string("damaged: ") + e.what();
    } catch (const kvo::Exception& e) {
        return e.what();
    }
}

}  // namespace

TEST_F(HostilePictures, PicturesBeyondTheDefaultLimitsAreRefusedFromTheirHeaderAtOnce) {
    // The decoders may allocate less than the smallest of these would take
    // decoded (12 MB): a buffer for its pixels would fail, and the reader say so.
    av_max_alloc(8 << 20);
    const struct {
        const char* name;
        Bytes bytes;
        const char* size;
    } bombs[] = {
        {"grey.png", vexa::test::pngBomb(16000, 16000, 8, 0), "16000x16000"},
        {"rgba16.png", vexa::test::pngBomb(12000, 12000, 16, 6), "12000x12000"},
        {"wide.png", vexa::test::pngBomb(40000, 100, 8, 2), "40000x100"},
        {"photo.jpg", jpegClaiming((dir_ / "small.jpg").string(), 16000, 16000), "16000x16000"},
    };
    for (const auto& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        const std::string path = write(bomb.name, bomb.bytes);
        for (int threads : {0, 2}) {
            EXPECT_EQ(readOutcome(path, false, threads), "picture too large: '" + path + "' is " + bomb.size +
                                                             ", beyond the limit of 100000000 pixels and 32768 "
                                                             "pixels a side");
        }
    }
}

TEST_F(HostilePictures, VideoFramesAndPicturesAreMeasuredAgainstTheLimitsInForce) {
    const std::string video = (dir_ / "clip.mp4").string();
    vexa::test::makeTestVideo(video, 3, 320, 240, 25);
    const std::string still = (dir_ / "still.jpg").string();
    kvo::ffmpeg::writeImage(still, vexa::test::patternFrame(0, 320, 240), 90, kvo::ffmpeg::kImageJpeg);
    const struct {
        kvo::ffmpeg::PictureLimits limits;
        bool passes;
    } cases[] = {
        {{320 * 240, 320}, true},
        {{320 * 240 - 1, 10000}, false},
        {{1000000, 319}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limits.maxPixels) + " pixels, " + std::to_string(c.limits.maxSide) + " a side");
        kvo::ffmpeg::setPictureLimits(c.limits);
        const std::string limitText = ", beyond the limit of " + std::to_string(c.limits.maxPixels) + " pixels and " +
                                      std::to_string(c.limits.maxSide) + " pixels a side";
        EXPECT_EQ(readOutcome(video),
                  c.passes ? "3 frames" : "picture too large: '" + video + "' is 320x240" + limitText);
        EXPECT_EQ(readOutcome(still),
                  c.passes ? "1 frames" : "picture too large: '" + still + "' is 320x240" + limitText);
    }
}

TEST_F(HostilePictures, ACutOffPictureIsRefusedOnlyWhenAskedAndASoundOneNever) {
    const std::string whole = (dir_ / "whole.jpg").string();
    kvo::ffmpeg::writeImage(whole, vexa::test::patternFrame(2, 160, 120), 90, kvo::ffmpeg::kImageJpeg);
    Bytes bytes = vexa::test::readBytes(whole);
    bytes.resize(bytes.size() / 2);
    const std::string half = write("half.jpg", bytes);

    EXPECT_EQ(readOutcome(whole, true), "1 frames");
    EXPECT_EQ(readOutcome(half, true), "damaged: '" + half + "' is damaged: Invalid data found when processing input");
    EXPECT_EQ(readOutcome(half, false), "1 frames") << "concealed when damage is tolerated";
}
