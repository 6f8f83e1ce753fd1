// The job's thumbnails: written on each new or better view, failures replied at once.
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tests/detect_analyze/DetectAnalyzeFixture.h"
#include "tests/support/JpegFiles.h"
#include "tests/support/LogCapture.h"

using namespace da_test;
using vexa::test::jpegSize;
namespace fs = std::filesystem;

namespace {

// Each test writes into its own new temporary folder, so the file counts and sizes it checks come
// only from its own writes.
class Thumbnails : public DetectAnalyzeTest {
protected:
    void SetUp() override {
        DetectAnalyzeTest::SetUp();
        // mkdtemp fills in the trailing XXXXXX in place and creates the folder, so the pattern
        // must be a writable string passed through data(). A null return means no folder exists,
        // and the test stops there.
        std::string pattern = (fs::temp_directory_path() / "vexa-thumbs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        request->setString("outputThumbsPath", folder.string());
        // Failures must reach the client even when it did not subscribe to progress.
        request->addSubscribed("frame", 1);
        // With object subscribed as well, the tests can see the object message of each track next
        // to any failure reply.
        request->addSubscribed("object", 1);
    }
    void TearDown() override {
        // The error_code overload keeps teardown from throwing when the folder is already gone or
        // cannot be fully removed.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        DetectAnalyzeTest::TearDown();
    }

    // Builds a frame holding one face detection with a fixed 4 by 4 box. The given image is the
    // one whose size comes back from the crop file, so it serves as the detection's crop.
    static Frame oneFace(std::int32_t id, float det, kvo::Mat image) {
        Frame f;
        addPerson(f.face, id, det, {0, 0, 4, 4}, image);
        return f;
    }
    // Builds a track by hand that already holds a crop, so rewriteThumbnail can be called directly
    // without an update.
    static std::shared_ptr<DATrackedObject> trackWithCrop(kvo::Mat image) {
        auto track = std::make_shared<DATrackedObject>();
        track->trackID = 3;
        track->uid = "0123456789abcdef0123456789abcdef";
        track->cropAtBestFrame = image;
        return track;
    }
    // Counts folder entries, to show that a better view replaces the two files rather than adding
    // more.
    std::size_t filesInFolder() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    fs::path folder;
};

}  // namespace

TEST_F(Thumbnails, NewTrackAndEachBetterViewWriteCropAndFrame) {
    // A kvo::Mat(8, 6) crop reads back from its JPEG as the pair (6, 8), and the Mat(16, 20) frame
    // reads back as (20, 16). The constructor's first number therefore shows up second in
    // jpegSize's pair.
    ASSERT_TRUE(update(0, oneFace(9, 0.5f, kvo::Mat(8, 6)), kvo::Mat(16, 20)));
    // Both file names come from the track's uid: uid.jpg holds the crop and frame_uid.jpg holds
    // the full frame.
    const std::string uid = job->_tracksFace.at(9)->uid;
    const fs::path cropPath = folder / (uid + ".jpg");
    const fs::path framePath = folder / ("frame_" + uid + ".jpg");
    EXPECT_EQ(jpegSize(cropPath), std::make_pair(6, 8));
    EXPECT_EQ(jpegSize(framePath), std::make_pair(20, 16));
    EXPECT_EQ(filesInFolder(), 2u);

    // No better view: nothing rewritten.
    ASSERT_TRUE(update(1000, oneFace(9, 0.4f, kvo::Mat(5, 5)), kvo::Mat(30, 30)));
    EXPECT_EQ(jpegSize(cropPath), std::make_pair(6, 8));

    // A score of 0.6 beats the stored 0.5, so both files take the new sizes, and the folder still
    // holds just the two.
    ASSERT_TRUE(update(2000, oneFace(9, 0.6f, kvo::Mat(12, 10)), kvo::Mat(24, 32)));
    EXPECT_EQ(jpegSize(cropPath), std::make_pair(10, 12));
    EXPECT_EQ(jpegSize(framePath), std::make_pair(32, 24));
    EXPECT_EQ(filesInFolder(), 2u);
    // Progress messages carry failures here, so none may arrive when every write succeeds.
    for (const auto& message : take()) EXPECT_NE(message.at("msgtype"), "progress") << message;
}

TEST_F(Thumbnails, CropWriteFailureIsReportedAndTheJobGoesOn) {
    // Nothing creates this subfolder, so every write into it fails. The last check shows the job
    // does not create it either.
    const fs::path missing = folder / "missing";
    request->setString("outputThumbsPath", missing.string());
    ASSERT_TRUE(update(0, oneFace(9, 0.5f, kvo::Mat(8, 8))));
    const std::string uid = job->_tracksFace.at(9)->uid;
    const auto messages = take();
    // The failure reply comes first, as a progress message, and the track's object message and the
    // frame message follow.
    ASSERT_EQ(typesOf(messages), (std::vector<std::string>{"progress", "object", "frame"}));
    EXPECT_EQ(
        payloadOf(messages[0]),
        (json{{"status", "failed"},
              {"result", {{"msg", "FAILED to write thumbnail to path=" + (missing / (uid + ".jpg")).string()}}}}));
    // The object message keeps the same uid as the file name in the failure text.
    EXPECT_EQ(payloadOf(messages[1]).at("objectid"), uid);

    // Every later view fails once more, with the crop's path only.
    ASSERT_TRUE(update(1000, oneFace(9, 0.6f, kvo::Mat(8, 8))));
    EXPECT_EQ(typesOf(take()), (std::vector<std::string>{"progress", "object", "frame"}));
    // The better score is stored even though its thumbnail could not be written.
    EXPECT_EQ(job->_tracksFace.at(9)->detectionScore, 0.6f);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Thumbnails, FrameWriteFailureIsReportedAfterTheCropIsWritten) {
    vexa::test::LogCapture log;
    const auto track = trackWithCrop(kvo::Mat(8, 8));
    // An empty Mat as the frame makes the frame write fail, and rewriteThumbnail returns false.
    EXPECT_FALSE(job->rewriteThumbnail(kvo::Mat(), track, -1));
    const std::string framePath = (folder / ("frame_" + track->uid + ".jpg")).string();
    // The crop file exists and decodes, so the crop was written before the frame write failed.
    EXPECT_TRUE(jpegSize(folder / (track->uid + ".jpg")).has_value());
    EXPECT_FALSE(fs::exists(framePath));
    const auto messages = take();
    // No update ran, so the failure reply is the only message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(
        payloadOf(messages[0]),
        (json{{"status", "failed"}, {"result", {{"msg", "FAILED to write frame to pathFullFrame=" + framePath}}}}));
    // Only the start of the log line is matched: the call's name, the path and the exception
    // prefix. The exception's own text is not checked.
    EXPECT_TRUE(log.contains(
        "PplnWrapDetectAnalyze.rewriteThumbnail: kvo::ffmpeg::writeImage FAILED for pathFullFrame=" + framePath +
        "  kvo::Exception exc: "));
}
