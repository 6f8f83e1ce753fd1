// The enrolment job's image and id lists, and its database path checks with their replies.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/face/PplnWrapFaceTrain.h"
#include "server/jobs/pipelineTypes.h"
#include "tests/face/FaceRequests.h"
#include "tests/support/HubFixture.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using nlohmann::json;

// The list is split at each comma. Only a trailing empty piece is dropped: "a.jpg,b.jpg," gives
// two entries, while an empty middle piece and the piece before a lone comma each become
// "folder/". Spaces and a folder's own slash are kept as they are, an empty list gives "[]", and
// every image gets the same id.
TEST(FaceTrainLists, FileListSplitsAtCommasWithoutTrimming) {
    const struct {
        std::string folder;
        std::string fileList;
        std::int32_t objectID;
        std::string images;
        std::string ids;
    } cases[] = {
        {"C:/faces", "a.jpg,b.jpg", 7, "[C:/faces/a.jpg,C:/faces/b.jpg]", "[7,7]"},
        {"f", "", 7, "[]", "[]"},
        {"f", "a.jpg", 0, "[f/a.jpg]", "[0]"},
        {"f", "a.jpg,b.jpg,", 3, "[f/a.jpg,f/b.jpg]", "[3,3]"},
        {"f", "a.jpg,,b.jpg", 3, "[f/a.jpg,f/,f/b.jpg]", "[3,3,3]"},
        {"f", ",", 3, "[f/]", "[3]"},
        {"f/", "a.jpg,b.jpg", 3, "[f//a.jpg,f//b.jpg]", "[3,3]"},
        {"f", "a.jpg, b.jpg", 3, "[f/a.jpg,f/ b.jpg]", "[3,3]"},
        {"f", "a.jpg", -12, "[f/a.jpg]", "[-12]"},
        {"", "a.jpg", 1, "[/a.jpg]", "[1]"},
    };
    for (const auto& c : cases) {
        // The outputs start non-empty to show they are replaced, not appended to.
        std::string images = "stale";
        std::string ids = "stale";
        EXPECT_TRUE(PplnWrapFaceTrain::buildImagesAndIDsLists(c.folder, c.fileList, c.objectID, images, ids));
        EXPECT_EQ(images, c.images) << c.folder << " | " << c.fileList;
        EXPECT_EQ(ids, c.ids) << c.folder << " | " << c.fileList;
    }
}

namespace {

// Exposes the protected setParams and the parameters the job applied to its pipeline
// configuration.
class CheckedFaceTrain : public PplnWrapFaceTrain {
public:
    using PplnWrapFaceTrain::PplnWrapFaceTrain;
    using PplnWrapFaceTrain::setParams;
    const std::map<std::string, std::string>& applied() const { return _pipelineConfig.getAppliedParameters(); }
};

class FaceTrainPaths : public OneClientHubTest {
protected:
    // The ID the job replies under, so failed() can rebuild the exact reply.
    static constexpr std::int32_t kRequestID = 21;

    void SetUp() override {
        OneClientHubTest::SetUp();
        // The process id keeps the folder apart from that of another test run. It holds an empty
        // folder db.d and a regular file named plain.
        dir = fs::temp_directory_path() / ("vexa-facetrain-" + std::to_string(::getpid()));
        fs::create_directories(dir / "db.d");
        std::ofstream(dir / "plain") << "x";
    }
    void TearDown() override {
        fs::remove_all(dir);
        OneClientHubTest::TearDown();
    }

    // The image folder /imgs, the list a.jpg,b.jpg and object id 5 make the expected IMAGES and
    // IDS values in the success test.
    std::unique_ptr<CheckedFaceTrain> jobFor(const std::string& dbFaces) {
        auto request = vexa::test::faceRequest(kPipelineTypeRecoAddFaces, "g", dbFaces, kRequestID, &hub, kKey);
        request->setString("imagePath", "/imgs");
        request->setString("fileList", "a.jpg,b.jpg");
        request->setInt("objectID", 5);
        return std::make_unique<CheckedFaceTrain>(request);
    }
    // The exact progress reply the hub is expected to deliver when the job fails to start.
    static json failed(const std::string& msg) {
        return {{"msgtype", "progress"},
                {"requestid", kRequestID},
                {"progress", {{"status", "failed"}, {"result", {{"msg", msg}}}}}};
    }

    fs::path dir;
};

}  // namespace

TEST_F(FaceTrainPaths, ABadDatabasePathFailsStartWithItsReplyAndBuildsNothing) {
    vexa::test::LogCapture log;
    // A link is refused whatever it points to, as a device is.
    fs::create_symlink(dir / "plain", dir / "to-file.db");
    fs::create_directory_symlink(dir / "db.d", dir / "to-folder.db");
    const struct {
        std::string dbFaces;
        const char* reply;
        const char* logged;
    } cases[] = {
        {(dir / "db.d").string(), "Invalid DB file path",
         "PplnWrapFaceTrain.setParams: boost::filesystem::is_directory pathDBFile"},
        {"faces.db", "Invalid DB parent path",
         "PplnWrapFaceTrain.setParams: NOT boost::filesystem::is_directory pathDBFolder"},
        {(dir / "to-folder.db").string(), "Invalid DB file path", nullptr},
        {(dir / "to-file.db").string(), "Invalid DB file path",
         "PplnWrapFaceTrain.setParams: NOT A REGULAR FILE pathDBFile="},
        {"/dev/null", "Invalid DB file path", nullptr},
        {std::string("faces.db\0x", 10), "Invalid DB file path", "PplnWrapFaceTrain.setParams: NUL byte in pathDBFile"},
        {(dir / "missing" / "faces.db").string(), "Invalid DB parent path", nullptr},
        {(dir / "plain" / "faces.db").string(), "Invalid DB parent path", nullptr},
    };
    // Each bad path must produce one failed reply, apply no parameter and build no pipeline, so
    // Wait also fails.
    for (const auto& c : cases) {
        auto job = jobFor(c.dbFaces);
        EXPECT_FALSE(job->Start()) << c.dbFaces;
        EXPECT_EQ(take(), std::vector<json>{failed(c.reply)}) << c.dbFaces;
        EXPECT_TRUE(job->applied().empty()) << c.dbFaces;
        json result = json::object();
        EXPECT_FALSE(job->Wait(result)) << "no pipeline was built for " << c.dbFaces;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    // Every case logs both the start failure and the missing pipeline once, giving eight of each.
    EXPECT_EQ(log.countContaining("PplnWrapFaceTrain.Start: setParams FAILED"), std::size(cases));
    EXPECT_EQ(log.countContaining("PplnWrapFaceTrain.Wait: NO pipeline"), std::size(cases));
}

TEST_F(FaceTrainPaths, ADatabaseFileStillToBeMadeInAnExistingFolderGetsItsParameters) {
    // A database file that does not exist yet is accepted when its folder exists, as is an
    // existing regular file.
    for (const fs::path& db : {dir / "new.db", dir / "plain"}) {
        auto job = jobFor(db.string());
        EXPECT_TRUE(job->setParams()) << db;
        EXPECT_EQ(job->applied(),
                  (std::map<std::string, std::string>{
                      {"DATABASE", db.string()}, {"IMAGES", "[/imgs/a.jpg,/imgs/b.jpg]"}, {"IDS", "[5,5]"}}));
    }
    // A successful setParams sends no reply to the client.
    EXPECT_TRUE(take().empty());
}
