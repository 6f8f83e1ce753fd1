// Images, stream values and JPEG writing of the platform layer.
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/Variant.hpp"
#include "kvo/image/Mat.hpp"
#include "kvo/videoio/writeImage.hpp"

namespace fs = std::filesystem;

namespace {

// A 4x6 image whose pixel (r, c) is (r, c, r * 10 + c).
kvo::Mat numbered() {
    // Three bytes a pixel, as ptr(r) + c * 3 assumes. The third byte, r * 10 + c, names its pixel:
    // (2, 3) holds 23, so one read checks where a crop starts.
    kvo::Mat image(4, 6);
    for (int r = 0; r < image.rows(); ++r) {
        for (int c = 0; c < image.cols(); ++c) {
            std::uint8_t* p = image.ptr(r) + c * 3;
            p[0] = static_cast<std::uint8_t>(r);
            p[1] = static_cast<std::uint8_t>(c);
            p[2] = static_cast<std::uint8_t>(r * 10 + c);
        }
    }
    return image;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vexa_image_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

// Assigning a Mat shares its pixel buffer; clone makes a separate one.
TEST(Mat, CopiesSharePixelsAndCloneDoesNot) {
    kvo::Mat image = numbered();
    const kvo::Mat copy = image;
    const kvo::Mat clone = image.clone();
    // Row 1's first byte held 1, its row number, before this write. The shared copy then sees 200
    // and the clone keeps 1.
    image.ptr(1)[0] = 200;
    EXPECT_EQ(copy.ptr(1)[0], 200);
    EXPECT_EQ(clone.ptr(1)[0], 1);
    EXPECT_TRUE(kvo::Mat().empty());
    // A negative size throws instead of making an empty image.
    EXPECT_THROW(kvo::Mat(-1, 2), kvo::Exception);
}

// The origin is a shared record held by pointer: copies and moves point at the same record, and
// newly made pixels have none.
TEST(Mat, CopiesShareTheFramesOriginAndNewImagesHaveNone) {
    kvo::Mat frame = numbered();
    const kvo::Mat before = frame;
    EXPECT_EQ(frame.origin(), nullptr);
    frame.setOrigin({"/videos/a.mp4", {3, 25}});
    const kvo::Mat copy = frame;
    // Moved from a temporary copy, so frame itself keeps its origin for the comparisons that
    // follow.
    kvo::Mat moved = kvo::Mat(frame);
    ASSERT_NE(copy.origin(), nullptr);
    EXPECT_EQ(copy.origin(), frame.origin());  // the same shared record
    EXPECT_EQ(moved.origin(), frame.origin());
    EXPECT_EQ(*copy.origin(), (kvo::FrameOrigin{"/videos/a.mp4", {3, 25}}));
    // before was copied ahead of setOrigin, so setting an origin reaches only the handle it is
    // called on and copies made afterwards.
    EXPECT_EQ(before.origin(), nullptr);
    // New pixels are no longer the decoded frame.
    EXPECT_EQ(frame.clone().origin(), nullptr);
    EXPECT_EQ(frame.crop({0, 0, 2, 2}).origin(), nullptr);
    // Giving a handle another origin leaves the copies' record as it was.
    moved.setOrigin({"/videos/b.mp4", {0, 1}});
    EXPECT_EQ(copy.origin()->source, "/videos/a.mp4");
}

// A crop copies its pixels, so it outlives the frame's scope and does not see later writes to the
// frame.
TEST(Mat, CropOwnsItsPixelsAndOutlivesTheFrame) {
    kvo::Mat crop;
    {
        kvo::Mat frame = numbered();
        // The box is x, y, width, height: columns 2 to 4 of rows 1 and 2.
        crop = frame.crop({2.0f, 1.0f, 3.0f, 2.0f});
        frame.ptr(1)[2 * 3] = 99;  // a later change of the frame must not show in the crop
    }
    ASSERT_EQ(crop.rows(), 2);
    ASSERT_EQ(crop.cols(), 3);
    // A step of 9 is 3 columns times 3 bytes, so the crop's rows are packed with no stride carried
    // over from the frame's 18-byte rows.
    EXPECT_EQ(crop.step(), 9u);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(crop.ptr(r)[c * 3 + 2], (r + 1) * 10 + (c + 2)) << r << "," << c;
        }
    }
}

// Fractional edges widen to whole pixels and the box is clipped to the image. An empty, negative
// or NaN box gives an empty crop instead of throwing.
TEST(Mat, CropWidensToWholePixelsAndClipsToTheImage) {
    const kvo::Mat image = numbered();  // 4 rows, 6 columns
    const struct {
        kvo::Rect<float> box;
        int rows, cols, firstRow, firstCol;
    } cases[] = {
        {{1.5f, 0.5f, 1.0f, 1.0f}, 2, 2, 0, 1},    // fractions widen outwards
        {{-2.0f, -1.0f, 4.0f, 3.0f}, 2, 2, 0, 0},  // clipped at the top left
        {{4.0f, 2.0f, 10.0f, 10.0f}, 2, 2, 2, 4},  // clipped at the bottom right
        {{0.0f, 0.0f, 6.0f, 4.0f}, 4, 6, 0, 0},    // the whole image
        {{7.0f, 0.0f, 2.0f, 2.0f}, 0, 0, 0, 0},    // outside
        {{1.0f, 1.0f, 0.0f, 2.0f}, 0, 0, 0, 0},    // no width
        {{1.0f, 1.0f, -3.0f, 2.0f}, 0, 0, 0, 0},   // negative width
        {{NAN, 1.0f, 2.0f, 2.0f}, 0, 0, 0, 0},     // not a number
    };
    for (const auto& c : cases) {
        // In the first case x runs from 1.5 to 2.5 and y from 0.5 to 1.5, widening to columns 1
        // and 2 and rows 0 and 1. In the third, x from 4 to 14 and y from 2 to 12 clip to columns
        // 4 and 5 and rows 2 and 3.
        const kvo::Mat crop = image.crop(c.box);
        SCOPED_TRACE(::testing::Message() << c.box.x << " " << c.box.y << " " << c.box.width << " " << c.box.height);
        EXPECT_EQ(crop.rows(), c.rows);
        EXPECT_EQ(crop.cols(), c.cols);
        if (!crop.empty()) {
            // Byte 2 of the first pixel is firstRow * 10 + firstCol, by numbered()'s layout. It is
            // skipped for empty crops, which have no pixel to read.
            EXPECT_EQ(crop.ptr(0)[2], c.firstRow * 10 + c.firstCol);
        }
    }
}

// get<T> throws unless T is the stored type, even for an empty vector, so the check is made by
// type and never by contents.
TEST(Variant, TypedReadsCheckTheType) {
    const kvo::Variant boxes(std::vector<kvo::Rect<float>>{{1, 2, 3, 4}});
    EXPECT_EQ(boxes.type(), kvo::VariantType::RectList);
    EXPECT_EQ((boxes.get<std::vector<kvo::Rect<float>>>()[0]), (kvo::Rect<float>{1, 2, 3, 4}));
    EXPECT_THROW(boxes.get<std::vector<float>>(), kvo::Exception);
    EXPECT_THROW(boxes.get<std::string>(), kvo::Exception);

    const kvo::Variant stamp(kvo::Rational{1, 30});
    EXPECT_EQ(stamp.get<kvo::Rational>(), (kvo::Rational{1, 30}));
    EXPECT_THROW(stamp.get<std::vector<std::int32_t>>(), kvo::Exception);

    const kvo::Variant empty(std::vector<bool>{});
    EXPECT_TRUE(empty.get<std::vector<bool>>().empty());
    EXPECT_THROW(empty.get<std::vector<std::string>>(), kvo::Exception);

    // typeOf is constexpr, so the mapping from C++ type to VariantType is checked at compile time.
    static_assert(kvo::Variant::typeOf<kvo::Mat>() == kvo::VariantType::Image);
    static_assert(kvo::Variant::typeOf<std::vector<kvo::Mat>>() == kvo::VariantType::ImageList);
}

// The file is decoded with libjpeg-turbo directly, not by the code under test, so it must be a
// standard JPEG.
TEST_F(TempDir, WriteImageWritesAJpegThatDecodesBack) {
    kvo::Mat image(48, 64);
    for (int r = 0; r < image.rows(); ++r) {
        for (int c = 0; c < image.cols(); ++c) {
            std::uint8_t* p = image.ptr(r) + c * 3;
            p[0] = 200, p[1] = 100, p[2] = 50;  // B, G, R
        }
    }
    const std::string path = (dir_ / "thumb.jpg").string();
    kvo::ffmpeg::writeImage(path, image, 90, 0);

    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(jpeg.size(), 2u);
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    ASSERT_EQ(tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace), 0);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    std::vector<unsigned char> bgr(static_cast<std::size_t>(width) * height * 3);
    // Decoded as TJPF_BGR to match the order in which the pixels were filled. A pitch of 0 lets
    // turbojpeg use width times 3 as the row size, which matches the buffer.
    ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), bgr.data(), width, 0, height, TJPF_BGR, 0), 0);
    tjDestroy(decoder);
    // The pixel at row 24, column 32 of a 64-wide image, 3 bytes each. A flat colour survives
    // compression almost unchanged, hence a tolerance of only 4.
    const std::size_t middle = (24 * 64 + 32) * 3;
    EXPECT_NEAR(bgr[middle + 0], 200, 4);
    EXPECT_NEAR(bgr[middle + 1], 100, 4);
    EXPECT_NEAR(bgr[middle + 2], 50, 4);

    // Nothing but the image is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Each bad input throws kvo::Exception: an empty image, a quality of 0 or 101, a flags value of 7,
// and a folder that does not exist.
TEST_F(TempDir, WriteImageThrowsOnEveryFailure) {
    const kvo::Mat image(8, 8);
    const std::string path = (dir_ / "x.jpg").string();
    EXPECT_THROW(kvo::ffmpeg::writeImage(path, kvo::Mat(), 90, 0), kvo::Exception);
    EXPECT_THROW(kvo::ffmpeg::writeImage(path, image, 0, 0), kvo::Exception);
    EXPECT_THROW(kvo::ffmpeg::writeImage(path, image, 101, 0), kvo::Exception);
    EXPECT_THROW(kvo::ffmpeg::writeImage(path, image, 90, 7), kvo::Exception);
    EXPECT_THROW(kvo::ffmpeg::writeImage((dir_ / "missing" / "x.jpg").string(), image, 90, 0), kvo::Exception);
    // None of these failures leaves a file at the path, partial or otherwise.
    EXPECT_FALSE(fs::exists(path));
}

// encodeImage and writeImageFile split writeImage in two: the encoded bytes equal what writeImage
// writes, so encoding can be done apart from writing.
TEST_F(TempDir, EncodedBytesWrittenAnywhereMakeTheFileWriteImageMakes) {
    kvo::Mat image = numbered();
    const std::string direct = (dir_ / "direct.jpg").string();
    const std::string copy = (dir_ / "copy.jpg").string();
    kvo::ffmpeg::writeImage(direct, image, 80, kvo::ffmpeg::kImageJpeg);
    const kvo::ffmpeg::ImageFileBytes bytes = kvo::ffmpeg::encodeImage(image, 80, kvo::ffmpeg::kImageJpeg);
    kvo::ffmpeg::writeImageFile(copy, bytes);
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return kvo::ffmpeg::ImageFileBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Both use quality 80, so the bytes must match exactly.
    EXPECT_EQ(read(direct), bytes);
    EXPECT_EQ(read(copy), bytes);

    EXPECT_THROW(kvo::ffmpeg::encodeImage(kvo::Mat(), 80, 0), kvo::Exception);
    EXPECT_THROW(kvo::ffmpeg::encodeImage(image, 0, 0), kvo::Exception);
    EXPECT_THROW(kvo::ffmpeg::encodeImage(image, 80, 7), kvo::Exception);
    EXPECT_THROW(kvo::ffmpeg::writeImageFile((dir_ / "missing" / "x.jpg").string(), bytes), kvo::Exception);
    // Only direct.jpg and copy.jpg remain; the failed write into a missing folder left nothing
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// writeImageFile gives mode 0644 whatever the process umask, even 077, which would otherwise make
// the file private.
TEST_F(TempDir, ImageFilesAreReadableByAllWhateverTheUmask) {
    const kvo::ffmpeg::ImageFileBytes bytes = kvo::ffmpeg::encodeImage(numbered(), 80, kvo::ffmpeg::kImageJpeg);
    for (const ::mode_t mask : {::mode_t{0}, ::mode_t{022}, ::mode_t{077}}) {
        SCOPED_TRACE(mask);
        // umask is process-wide, so it is set only around the write and put back before the check.
        const ::mode_t previous = ::umask(mask);
        const std::string path = (dir_ / ("mask" + std::to_string(mask) + ".jpg")).string();
        kvo::ffmpeg::writeImageFile(path, bytes);
        ::umask(previous);
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}
