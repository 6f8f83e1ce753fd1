// The video reader on hostile pictures: sizes beyond the limits, in pixels or decoded bytes, are refused from the
// header in every format (the refusal says so: a decoder's says "is"), damage is told; the sizes picture headers
// declare.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include "kvo/videoio/VideoReader.hpp"
#include "kvo/videoio/pictureHeader.hpp"
#include "kvo/videoio/pictureLimits.hpp"
#include "kvo/videoio/writeImage.hpp"
#include "tests/support/HostilePictures.h"
#include "tests/support/TestMedia.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using kvo::ffmpeg::DeclaredSize;

namespace {

// The decoders' own default for their largest allocation.
constexpr std::size_t kLibraryAllocationLimit = INT_MAX;

// Each test gets a directory of its own and leaves the process as it found it. The allocation cap
// and the picture limits a test may change are process-wide, so TearDown puts both back before it
// removes the files.
class HostilePictures : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep this directory apart from other runs and other
        // tests, so a file left over from one cannot change another's outcome.
        dir_ = fs::temp_directory_path() / ("vexa_hostile_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Undoes the 8 MB cap that one test sets; left in place, every later decode in the process
        // would have that little memory to work with.
        av_max_alloc(kLibraryAllocationLimit);
        // Empty limits bring back the defaults that the later tests quote in their messages:
        // 100000000 pixels and 32768 pixels a side.
        kvo::ffmpeg::setPictureLimits({});
        fs::remove_all(dir_);
    }

    // Returns the full path because the expected refusal texts quote it word for word.
    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string path = (dir_ / name).string();
        vexa::test::writeBytes(path, bytes);
        return path;
    }

    fs::path dir_;
};

// How many frames `path` gives, or the text of what reading it threw.
std::string readOutcome(const std::string& path, bool refuseDamaged = false, int convertThreads = 0) {
    // Each outcome becomes one string, so a test can compare a frame count, a refusal or damage
    // with a single EXPECT_EQ. An exception of any other type is not caught here and fails the
    // test.
    try {
        // Only the third and fifth option fields vary in these tests, taking convertThreads and
        // refuseDamaged; the others stay fixed for every reading.
        kvo::ffmpeg::VideoReader reader(path, {false, 1, convertThreads, nullptr, refuseDamaged});
        kvo::ffmpeg::VideoReader::Frame frame;
        int frames = 0;
        while (reader.read(frame)) ++frames;
        // A still picture yields "1 frames", and the expectations below spell it the same way.
        return std::to_string(frames) + " frames";
    } catch (const kvo::ffmpeg::DamagedInput& e) {
        // Caught ahead of kvo::Exception, so damage is marked by its "damaged: " prefix and is
        // never taken for a size refusal.
        return std::string("damaged: ") + e.what();
    } catch (const kvo::Exception& e) {
        return e.what();
    }
}

// The ways the jobs read a picture: enrolment strictly, identification
// tolerating damage, detect-and-analyse converting on a thread of its own.
struct Reading {
    const char* name;
    bool refuseDamaged;
    int convertThreads;
};
// Every picture below is read all three ways, so a refusal must not depend on strictness or on
// converting in a thread.
constexpr Reading kReadings[] = {{"strict", true, 0}, {"tolerant", false, 0}, {"converted ahead", false, 1}};

// Takes the bytes by value and returns the changed copy, so one valid header can give each of its
// spoiled variants; at() throws if the offset lies past the end.
Bytes withByte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

}  // namespace

// With the decoders capped at 8 MB, the smallest bomb, wide.png at 40000x100 RGB and 3 bytes a
// pixel, would need 12000000 bytes. The expected text can therefore only come from the header
// check, made before any buffer is asked for.
TEST_F(HostilePictures, PicturesBeyondTheDefaultLimitsAreRefusedFromTheirHeaderAtOnce) {
    // The decoders may allocate less than the smallest of these would take
    // decoded (12 MB): a buffer for its pixels would fail, and the reader say so.
    av_max_alloc(8 << 20);
    // grey.png has 256000000 pixels and rgba16.png 144000000, both over 100000000. wide.png breaks
    // only the side limit, 40000 being above 32768.
    const struct {
        const char* name;
        Bytes bytes;
        const char* size;
    } bombs[] = {
        {"grey.png", vexa::test::pngBomb(16000, 16000, 8, 0), "16000x16000"},
        {"rgba16.png", vexa::test::pngBomb(12000, 12000, 16, 6), "12000x12000"},
        {"wide.png", vexa::test::pngBomb(40000, 100, 8, 2), "40000x100"},
        {"photo.jpg", vexa::test::jpegBomb(16000, 16000, true), "16000x16000"},
    };
    for (const auto& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        const std::string path = write(bomb.name, bomb.bytes);
        // Zero threads converts inline and two converts on threads, so both paths must refuse
        // before decoding.
        for (int threads : {0, 2}) {
            EXPECT_EQ(readOutcome(path, false, threads), "picture too large: '" + path + "' declares " + bomb.size +
                                                             " in its header, beyond the limit of 100000000 pixels "
                                                             "and 32768 pixels a side");
        }
    }
}

// The reader measures against whatever limits are set at that moment. A video is measured once
// decoded, worded "is"; a still is measured from its header, worded "declares".
TEST_F(HostilePictures, VideoFramesAndPicturesAreMeasuredAgainstTheLimitsInForce) {
    const std::string video = (dir_ / "clip.mp4").string();
    // Three 320x240 frames, so a read that passes gives "3 frames".
    vexa::test::makeTestVideo(video, 3, 320, 240, 25);
    const std::string still = (dir_ / "still.jpg").string();
    kvo::ffmpeg::writeImage(still, vexa::test::patternFrame(0, 320, 240), 90, kvo::ffmpeg::kImageJpeg);
    // 320x240 is 76800 pixels. Exactly that many with 320 a side passes, so both limits are
    // inclusive; one pixel fewer, or a side of 319, is refused.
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
        EXPECT_EQ(
            readOutcome(still),
            c.passes ? "1 frames" : "picture too large: '" + still + "' declares 320x240 in its header" + limitText);
    }
}

// A JPEG cut to half its length is refused only by a strict reading. A tolerant reading conceals
// the missing half and still gives the frame, and the intact file passes even a strict reading.
TEST_F(HostilePictures, ACutOffPictureIsRefusedOnlyWhenAskedAndASoundOneNever) {
    const std::string whole = (dir_ / "whole.jpg").string();
    kvo::ffmpeg::writeImage(whole, vexa::test::patternFrame(2, 160, 120), 90, kvo::ffmpeg::kImageJpeg);
    Bytes bytes = vexa::test::readBytes(whole);
    bytes.resize(bytes.size() / 2);
    const std::string half = write("half.jpg", bytes);

    EXPECT_EQ(readOutcome(whole, true), "1 frames");
    // After the path, the damaged text carries the decoder's own error text.
    EXPECT_EQ(readOutcome(half, true), "damaged: '" + half + "' is damaged: Invalid data found when processing input");
    EXPECT_EQ(readOutcome(half, false), "1 frames") << "concealed when damage is tolerated";
}

// declaredPictureSize reads only the leading header bytes of a PNG, JPEG, BMP or GIF. For anything
// else, or a header that is cut short or malformed, it gives nullopt rather than a guess.
TEST(DeclaredPictureSize, ComesFromThePngJpegBmpAndGifHeadersOnly) {
    const Bytes jpeg = vexa::test::jpegBomb(3000, 2000, false);
    // Segments before the frame header are stepped over, fill bytes too;
    // a progressive frame header counts as well.
    const Bytes app = {0xff, 0xd8, 0xff, 0xff, 0xe1, 0x00, 0x06, 'E',  'x',  'i',
                       'f',  0xff, 0xc2, 0x00, 0x11, 8,    0x01, 0x02, 0x03, 0x04};
    // A scan marker met before any frame header ends the search, even though a frame header
    // follows it.
    const Bytes scanFirst = {0xff, 0xd8, 0xff, 0xda, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 0xff, 0xc0, 0, 17, 8, 1, 2, 3, 4};
    const Bytes heightLater = {0xff, 0xd8, 0xff, 0xc0, 0x00, 0x11, 8, 0x00, 0x00, 0x04, 0x00};
    Bytes coreBmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 12, 0, 0, 0, 0x10, 0x27, 0x20, 0x4e};
    // A side of 70000 is still reported as declared; judging it against the limits is left to the
    // caller.
    const Bytes png = vexa::test::pngBomb(70000, 5, 16, 6);
    // Cutting the PNG at 22 bytes ends inside the height, which takes bytes 20 to 23 after the
    // 8-byte signature and IHDR's length, type and width. Byte 12 starts the chunk type, so
    // spoiling it leaves no IHDR first. The progressive case expects width 0x0304 and height
    // 0x0102 because a JPEG frame header gives the height before the width.
    const struct {
        const char* name;
        Bytes head;
        std::optional<DeclaredSize> size;
    } cases[] = {
        {"png", png, DeclaredSize{70000, 5}},
        {"png cut before its height", Bytes(png.begin(), png.begin() + 22), std::nullopt},
        {"png without IHDR first", withByte(png, 12, 'X'), std::nullopt},
        {"baseline jpeg", jpeg, DeclaredSize{3000, 2000}},
        {"progressive jpeg after a segment", app, DeclaredSize{0x0304, 0x0102}},
        {"jpeg scan before a frame header", scanFirst, std::nullopt},
        {"jpeg height given later", heightLater, std::nullopt},
        {"jpeg cut inside its segments", Bytes(jpeg.begin(), jpeg.begin() + 30), std::nullopt},
        {"bmp", vexa::test::bmpBomb(40000, 3), DeclaredSize{40000, 3}},
        {"bmp stored top-down", vexa::test::bmpBomb(20, -30000), DeclaredSize{20, 30000}},
        {"bmp of negative width", vexa::test::bmpBomb(-20, 30), std::nullopt},
        {"bmp of the oldest header", coreBmp, DeclaredSize{10000, 20000}},
        {"bmp of an unknown header", withByte(coreBmp, 14, 13), std::nullopt},
        {"gif", vexa::test::gifBomb(65535, 2), DeclaredSize{65535, 2}},
        {"mp4", {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing optionals checks both that a size is present and what it is.
        EXPECT_EQ(kvo::ffmpeg::declaredPictureSize(c.head), c.size);
    }
}

// Every one of these is too large, and each must be refused from its header in every reading mode.
TEST_F(HostilePictures, EveryFormatBeyondTheLimitsIsRefusedAsTooLargeHoweverItIsRead) {
    // Decoders refuse some sizes as damaged data before saying the size: sides
    // beyond 16384 (PNG, BMP, JPEG) and a JPEG shorter than its size implies.
    const struct {
        const char* name;
        Bytes bytes;
        const char* size;
    } pictures[] = {
        {"grey.png", vexa::test::pngBomb(20000, 20000, 8, 0), "20000x20000"},
        {"rgba16.png", vexa::test::pngBomb(30000, 30000, 16, 6), "30000x30000"},
        {"wide.png", vexa::test::pngBomb(40000, 100, 8, 2), "40000x100"},
        {"png.dat", vexa::test::pngBomb(20000, 20000, 8, 0), "20000x20000"},
        {"photo.jpg", vexa::test::jpegBomb(20000, 20000, true), "20000x20000"},
        {"short.jpg", vexa::test::jpegBomb(12000, 9000, false), "12000x9000"},
        {"bottom-up.bmp", vexa::test::bmpBomb(20000, 20000), "20000x20000"},
        {"top-down.bmp", vexa::test::bmpBomb(32768, -32768), "32768x32768"},
        {"screen.gif", vexa::test::gifBomb(20000, 20000), "20000x20000"},
    };
    // png.dat shows that the header is recognised without a picture extension. short.jpg, at
    // 12000x9000, stays within 32768 a side but has 108000000 pixels. top-down.bmp has sides of
    // exactly 32768, which is allowed, but over a billion pixels.
    for (const auto& picture : pictures) {
        const std::string path = write(picture.name, picture.bytes);
        for (const Reading& reading : kReadings) {
            SCOPED_TRACE(std::string(picture.name) + ", " + reading.name);
            EXPECT_EQ(readOutcome(path, reading.refuseDamaged, reading.convertThreads),
                      "picture too large: '" + path + "' declares " + picture.size +
                          " in its header, beyond the limit of 100000000 pixels and 32768 pixels a side");
        }
    }
}

TEST_F(HostilePictures, DecodedBytesAreBoundedAsWellAsPixels) {
    // 1000 pixels allow 4000 bytes: 8-bit RGBA at the pixel limit, and 16-bit
    // samples on fewer pixels.
    kvo::ffmpeg::setPictureLimits({1000, 1000});
    // The test stops here if the limit is not 4000, since every expectation below is worked out
    // from it.
    ASSERT_EQ(kvo::ffmpeg::decodedByteLimit(kvo::ffmpeg::pictureLimits()), 4000);
    // rgba8.png is 31x32 = 992 pixels, 3968 bytes at 4 a pixel. grey16 is 1984 bytes and
    // rgba16-small 484 x 8 = 3872; all three are read. rgba16 is 625 x 8 = 5000 and rgb16 992 x 6
    // = 5952, both refused with "is" and their decoded size.
    const struct {
        const char* name;
        Bytes bytes;
        const char* outcome;  // after the path; empty: read
    } pictures[] = {
        {"rgba8.png", vexa::test::pngPicture(31, 32, 8, 6), ""},
        {"grey16.png", vexa::test::pngPicture(31, 32, 16, 0), ""},
        {"rgba16-small.png", vexa::test::pngPicture(22, 22, 16, 6), ""},
        {"rgba16.png", vexa::test::pngPicture(25, 25, 16, 6),
         "' is 25x25 and decodes to 5000 bytes, beyond the limit of 4000 bytes"},
        {"rgb16.png", vexa::test::pngPicture(31, 32, 16, 2),
         "' is 31x32 and decodes to 5952 bytes, beyond the limit of 4000 bytes"},
    };
    for (const auto& picture : pictures) {
        const std::string path = write(picture.name, picture.bytes);
        for (const Reading& reading : kReadings) {
            SCOPED_TRACE(std::string(picture.name) + ", " + reading.name);
            // An empty outcome, tested through its first character, means the picture must be read
            // as one frame.
            const std::string outcome = *picture.outcome ? "picture too large: '" + path + picture.outcome : "1 frames";
            EXPECT_EQ(readOutcome(path, reading.refuseDamaged, reading.convertThreads), outcome);
        }
    }
    // The pixel limit still comes first.
    const std::string over = write("over.png", vexa::test::pngPicture(40, 40, 8, 0));
    // 40x40 is 1600 pixels, over 1000, so the refusal is the header's "declares" one.
    EXPECT_EQ(readOutcome(over, true),
              "picture too large: '" + over +
                  "' declares 40x40 in its header, beyond the limit of 1000 pixels and 1000 pixels a side");
}
