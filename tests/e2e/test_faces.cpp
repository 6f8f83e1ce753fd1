// Face enrolment and identification over TCP on generated pictures.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"
#include "tests/support/FaceDatabaseFiles.h"
#include "tools/sample/Sample.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One picture: a face of `identity` at `box` on `background`; identity < 0
// draws no face.
std::string sceneText(int width, int height, const char* background, int identity, const std::vector<int>& box) {
    json scene = {{"width", width}, {"height", height},         {"fps", 1},
                  {"frames", 1},    {"background", background}, {"objects", json::array()}};
    if (identity >= 0) {
        scene["objects"].push_back({{"class", "face"},
                                    {"trackId", 1},
                                    {"frames", {0, 0}},
                                    {"from", box},
                                    {"score", 0.9},
                                    {"identity", identity}});
    }
    return scene.dump();
}

constexpr int kAlice = 1;
constexpr int kBob = 2;
constexpr int kCarol = 3;

class Faces : public ::testing::Test {
protected:
    void SetUp() override {
        server.setEnv("VEXA_MAX_PIPELINE_THREAD_COUNT", "4");
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
        media = server.root() / "faces";
        fs::create_directories(media);
        // The same identity moves, changes size and background between pictures.
        picture("alice1.jpg", 240, 180, "#303060", kAlice, {20, 30, 96, 96});
        picture("alice2.jpg", 320, 240, "#607030", kAlice, {150, 60, 128, 128});
        picture("alice3.jpg", 200, 200, "#505050", kAlice, {40, 50, 80, 80});
        picture("bob1.jpg", 240, 180, "#703030", kBob, {100, 40, 90, 90});
        picture("bob2.jpg", 300, 200, "#204040", kBob, {10, 10, 150, 150});
        picture("carol1.jpg", 240, 180, "#303030", kCarol, {60, 40, 100, 100});
        picture("carol2.jpg", 240, 180, "#606060", kCarol, {20, 20, 110, 110});
        // Without annotations a picture is one face unless it is nearly uniform.
        picture("uniform.jpg", 160, 120, "#777777", -1, {});
        fs::remove(media / "uniform.jpg.annotations.json");
        std::ofstream(media / "broken.jpg") << "not a picture";
        client.emplace(server.port());
        key = connectClient(*client, 1);
    }

    void picture(const std::string& name, int width, int height, const char* background, int identity,
                 const std::vector<int>& box) {
        const auto scene = vexa::sample::parseScene(sceneText(width, height, background, identity, box), name);
        vexa::sample::writeStillSample(scene, 0, (media / name).string());
    }

    // A picture whose only face is one flat colour: it has no contrast.
    void flatFacePicture(const std::string& name) {
        const json scene = {{"width", 160},
                            {"height", 128},
                            {"fps", 1},
                            {"frames", 1},
                            {"background", "#405060"},
                            {"objects",
                             {{{"class", "face"},
                               {"trackId", 1},
                               {"frames", {0, 0}},
                               {"from", {32, 32, 64, 64}},
                               {"score", 0.9},
                               {"fill", "#808080"}}}}};
        vexa::sample::writeStillSample(vexa::sample::parseScene(scene.dump(), name), 0, (media / name).string());
    }

    std::string db(const std::string& name = "faces.db") const { return (media / name).string(); }

    int send(const std::string& requestType, const json& params) {
        const int requestID = nextRequestID++;
        client->send(requestLine(requestID, requestType, key, params));
        return requestID;
    }

    // The last progress of the request: "complete", or the worker's failure.
    // Replies to other requests read meanwhile are kept for their turn.
    json finish(int requestID, std::vector<json>* failures = nullptr) {
        while (!finals.contains(requestID)) {
            const json message = readReply(*client);
            if (message.is_null()) {
                ADD_FAILURE() << "no final progress for request " << requestID << "\n" << server.output();
                return nullptr;
            }
            if (message["msgtype"] != "progress") continue;
            const int id = message["requestid"];
            const json& progress = message["progress"];
            const bool failed = progress["status"] == "failed";
            if (failed && failures && id == requestID) failures->push_back(progress["result"]["msg"]);
            if (progress["status"] == "complete" ||
                (failed && progress["result"].value("msg", "").starts_with("Pipeline "))) {
                finals[id] = progress;
            }
        }
        return finals[requestID];
    }

    json run(const std::string& requestType, const json& params, std::vector<json>* failures = nullptr) {
        return finish(send(requestType, params), failures);
    }

    static json enrolParams(int objectID, const std::string& files, const std::string& dbFaces,
                            const fs::path& folder) {
        return {{"groupid", "g"},
                {"objectid", objectID},
                {"dbfaces", dbFaces},
                {"imagespath", folder.string()},
                {"filelist", files}};
    }

    json enrol(int objectID, const std::string& files, const std::string& dbFaces,
               std::vector<json>* failures = nullptr) {
        return run("reco.addFaces", enrolParams(objectID, files, dbFaces, media), failures);
    }

    json identify(const std::string& file, const std::string& dbFaces) {
        return run("reco.faceReco", {{"groupid", "g"}, {"dbfaces", dbFaces}, {"imagepath", (media / file).string()}});
    }

    // Log lines are written by a thread of their own: waits for `expected`, up to the hang guard.
    int pipelinesBuilt(int expected) const {
        const std::string mark = "PplnWrapRecoFace.Start: pipeline start";
        int count = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
             std::chrono::steady_clock::now() < deadline;) {
            const std::string out = server.output();
            count = 0;
            for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++count;
            if (count >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return count;
    }

    ServerProcess server;
    fs::path media;
    std::optional<LineClient> client;
    std::string key;
    int nextRequestID = 2;
    std::map<int, json> finals;
};

// The identified face: [id, score].
std::pair<int, double> firstFace(const json& progress) {
    const json& faces = progress["result"]["faces"];
    if (faces.size() != 1) {
        ADD_FAILURE() << "expected one face in " << progress;
        return {-2, 0};
    }
    return {faces[0]["id"].get<int>(), faces[0]["score"].get<double>()};
}

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t inodeOf(const fs::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

}  // namespace

TEST_F(Faces, EnrolledFacesAreIdentifiedByOnePipelinePerDatabase) {
    // Two enrolments into one new database at once both land.
    const int alices = send("reco.addFaces", enrolParams(7, "alice1.jpg,alice2.jpg", db(), media));
    const int bobs = send("reco.addFaces", enrolParams(9, "bob1.jpg", db(), media));
    EXPECT_EQ(finish(alices)["status"], "complete");
    EXPECT_EQ(finish(bobs)["status"], "complete");

    const auto [alice, aliceScore] = firstFace(identify("alice3.jpg", db()));
    EXPECT_EQ(alice, 7);
    EXPECT_GT(aliceScore, 0.9);
    const auto [bob, bobScore] = firstFace(identify("bob2.jpg", db()));
    EXPECT_EQ(bob, 9);
    EXPECT_GT(bobScore, 0.9);
    EXPECT_EQ(identify("uniform.jpg", db())["result"], json({{"faces", json::array()}}));
    EXPECT_EQ(pipelinesBuilt(1), 1) << "identifications of one database reuse its idle job";

    // Another database builds its own pipeline; the first stays idle.
    EXPECT_EQ(enrol(5, "bob1.jpg", db("other.db"))["status"], "complete");
    EXPECT_EQ(firstFace(identify("bob2.jpg", db("other.db"))).first, 5);
    EXPECT_EQ(pipelinesBuilt(2), 2);

    // A face enrolled while the first pipeline runs is seen by its next identification.
    EXPECT_EQ(enrol(11, "carol1.jpg", db())["status"], "complete");
    const auto [carol, carolScore] = firstFace(identify("carol2.jpg", db()));
    EXPECT_EQ(carol, 11);
    EXPECT_GT(carolScore, 0.9);
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 7);
    EXPECT_EQ(pipelinesBuilt(2), 2);
}

TEST_F(Faces, EnrolmentRefusesBadPathsAndLosesNothingOnAFailedRun) {
    const struct {
        const char* what;
        std::string dbFaces;
        std::string failure;
    } badPaths[] = {
        {"a folder", media.string(), "Invalid DB file path"},
        {"a bare name", "faces.db", "Invalid DB parent path"},
        {"a missing folder", (media / "none" / "faces.db").string(), "Invalid DB parent path"},
    };
    for (const auto& c : badPaths) {
        SCOPED_TRACE(c.what);
        std::vector<json> failures;
        EXPECT_EQ(enrol(7, "alice1.jpg", c.dbFaces, &failures)["result"]["msg"], "Pipeline Start FAILED");
        EXPECT_EQ(failures.front(), c.failure);
    }

    // A missing picture fails the whole enrolment: the picture before it is not kept.
    EXPECT_EQ(enrol(7, "alice1.jpg,missing.jpg", db())["result"]["msg"], "Pipeline Run FAILED");
    EXPECT_EQ(enrol(9, "bob1.jpg", db())["status"], "complete");
    const auto [onlyBob, score] = firstFace(identify("alice3.jpg", db()));
    EXPECT_EQ(onlyBob, 9);
    EXPECT_LT(score, 0.5) << "alice was not enrolled";

    // A file that is not a face database is refused, not overwritten.
    const fs::path notes = media / "notes.txt";
    std::ofstream(notes) << "keep me";
    EXPECT_EQ(enrol(7, "alice1.jpg", notes.string())["result"]["msg"], "Pipeline Run FAILED");
    std::ifstream in(notes);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(Faces, AFailedIdentificationIsReportedAndTheNextOneBuildsAFreshPipeline) {
    // No database yet: the identification fails rather than answering from nothing.
    EXPECT_EQ(identify("alice3.jpg", db())["result"]["msg"], "Pipeline Run FAILED");
    EXPECT_EQ(enrol(7, "alice1.jpg", db())["status"], "complete");
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 7);

    EXPECT_EQ(identify("broken.jpg", db())["result"]["msg"], "Pipeline Run FAILED");
    EXPECT_EQ(identify("nothing.jpg", db())["result"]["msg"], "Pipeline Run FAILED");
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 7);
    EXPECT_EQ(pipelinesBuilt(4), 4) << "each failure drops its pipeline";
}

TEST_F(Faces, IdentificationAnswersFromTheFileAtThePathNow) {
    EXPECT_EQ(enrol(7, "alice1.jpg", db())["status"], "complete");
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 7);

    // Another database takes the path: the idle job's next pass reads it.
    EXPECT_EQ(enrol(9, "alice2.jpg", db("next.db"))["status"], "complete");
    fs::rename(db("next.db"), db());
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 9);

    // Gone: the request fails as for a missing database, and the next one builds afresh.
    fs::remove(db());
    EXPECT_EQ(identify("alice3.jpg", db())["result"]["msg"], "Pipeline Run FAILED");
    EXPECT_EQ(enrol(11, "alice1.jpg", db())["status"], "complete");
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 11);
    EXPECT_EQ(pipelinesBuilt(2), 2);
}

TEST_F(Faces, ADatabaseInWalModeIsEnrolledIntoAndIdentifiedFrom) {
    EXPECT_EQ(enrol(7, "alice1.jpg", db())["status"], "complete");
    vexa::test::switchToWalMode(db());
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 7);
    // The idle job keeps the database open: the enrolments' commits stay in its log, where it reads them.
    const int bobs = send("reco.addFaces", enrolParams(9, "bob1.jpg", db(), media));
    const int carols = send("reco.addFaces", enrolParams(11, "carol1.jpg", db(), media));
    EXPECT_EQ(finish(bobs)["status"], "complete");
    EXPECT_EQ(finish(carols)["status"], "complete");
    EXPECT_GT(fs::file_size(db() + "-wal"), 0u);
    EXPECT_EQ(firstFace(identify("bob2.jpg", db())).first, 9);
    EXPECT_EQ(firstFace(identify("carol2.jpg", db())).first, 11);
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 7);
    EXPECT_EQ(pipelinesBuilt(1), 1);
}

TEST_F(Faces, IdentificationAnswersFromADatabaseRewrittenInPlace) {
    EXPECT_EQ(enrol(7, "alice1.jpg", db("a.db"))["status"], "complete");
    EXPECT_EQ(enrol(9, "bob1.jpg", db("b.db"))["status"], "complete");
    // One enrolment each: the headers SQLite compares between reads are alike.
    ASSERT_EQ(fileBytes(db("a.db")).substr(24, 16), fileBytes(db("b.db")).substr(24, 16));
    fs::copy_file(db("b.db"), db("p.db"));
    EXPECT_EQ(firstFace(identify("bob2.jpg", db("p.db"))).first, 9);

    // As `cp a.db p.db` does: the same file, truncated and written anew.
    const ino_t inode = inodeOf(db("p.db"));
    std::ofstream(db("p.db"), std::ios::binary | std::ios::trunc) << fileBytes(db("a.db"));
    ASSERT_EQ(inodeOf(db("p.db")), inode);
    const auto [alice, aliceScore] = firstFace(identify("alice3.jpg", db("p.db")));
    EXPECT_EQ(alice, 7);
    EXPECT_GT(aliceScore, 0.9);
    const auto [notBob, bobScore] = firstFace(identify("bob2.jpg", db("p.db")));
    EXPECT_EQ(notBob, 7);
    EXPECT_LT(bobScore, 0.5) << "bob went with the old bytes";
    EXPECT_EQ(pipelinesBuilt(1), 1) << "the idle job read the new bytes";
}

TEST_F(Faces, RowsNoEnrolmentCouldWriteNeverMatch) {
    EXPECT_EQ(enrol(7, "alice1.jpg", db())["status"], "complete");
    // Alice's own vector scaled far past length 1 would beat her; so would any vector of huge values for about
    // half of all faces.
    std::vector<float> scaled = vexa::test::storedFaceRow(db(), 1);
    for (float& value : scaled) value *= 1e30f;
    vexa::test::plantFaceRow(db(), 666, scaled);
    vexa::test::plantFaceRow(db(), 667, std::vector<float>(scaled.size(), 1e30f));
    const auto [alice, score] = firstFace(identify("alice3.jpg", db()));
    EXPECT_EQ(alice, 7);
    EXPECT_LT(score, 1.01);
    EXPECT_TRUE(server.waitForOutput("skipped 2 row(s)")) << server.output();
}

TEST_F(Faces, AFlatFaceIsNeitherStoredNorMatched) {
    flatFacePicture("flat.png");
    EXPECT_EQ(enrol(7, "alice1.jpg", db())["status"], "complete");
    // A flat query face matches nothing instead of tying with every row.
    EXPECT_EQ(identify("flat.png", db())["result"], json({{"faces", {{{"id", -1}, {"score", 0.0}}}}}));

    // Enrolling it is refused, and nothing of that run is kept.
    EXPECT_EQ(enrol(8, "bob1.jpg,flat.png", db())["result"]["msg"], "Pipeline Run FAILED");
    EXPECT_TRUE(server.waitForOutput("is zero (a face without contrast)")) << server.output();
    const auto [notBob, score] = firstFace(identify("bob2.jpg", db()));
    EXPECT_EQ(notBob, 7);
    EXPECT_LT(score, 0.5);
}

TEST_F(Faces, DatabasePathsThatAreNoFaceDatabaseAreRefusedAndLeftAsTheyWere) {
    // A FIFO neither holds a worker nor becomes a database.
    const fs::path fifo = media / "fifo.db";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(identify("alice3.jpg", fifo.string())["result"]["msg"], "Pipeline Run FAILED");
    std::vector<json> failures;
    EXPECT_EQ(enrol(7, "alice1.jpg", fifo.string(), &failures)["result"]["msg"], "Pipeline Start FAILED");
    EXPECT_EQ(failures.front(), "Invalid DB file path");
    expectPingServed(*client, key, nextRequestID++);

    // A NUL byte would cut the path short: refused by both jobs.
    const std::string withNul = db("nul.db") + std::string(1, '\0') + ".x";
    failures.clear();
    EXPECT_EQ(enrol(7, "alice1.jpg", withNul, &failures)["result"]["msg"], "Pipeline Start FAILED");
    EXPECT_EQ(identify("alice3.jpg", withNul)["result"]["msg"], "Pipeline Start FAILED");
    EXPECT_EQ(failures.front(), "Invalid DB file path");
    EXPECT_FALSE(fs::exists(db("nul.db")));

    // Enrolment through a dangling symbolic link would create the database elsewhere.
    fs::create_directory(media / "elsewhere");
    fs::create_symlink(media / "elsewhere" / "target.db", db("link.db"));
    failures.clear();
    EXPECT_EQ(enrol(7, "alice1.jpg", db("link.db"), &failures)["result"]["msg"], "Pipeline Start FAILED");
    EXPECT_EQ(failures.front(), "Invalid DB file path");
    EXPECT_FALSE(fs::exists(media / "elsewhere" / "target.db"));

    // An empty file is no database: neither job makes it one.
    std::ofstream(db("empty.db")).close();
    EXPECT_EQ(enrol(7, "alice1.jpg", db("empty.db"))["result"]["msg"], "Pipeline Run FAILED");
    EXPECT_EQ(identify("alice3.jpg", db("empty.db"))["result"]["msg"], "Pipeline Run FAILED");
    EXPECT_EQ(fs::file_size(db("empty.db")), 0u);

    // A hot journal beside a file of another kind is not played back into it: both stay as they were.
    const struct {
        const char* name;
        std::string head;
    } others[] = {{"notes.txt", ""}, {"junk.db", std::string("SQLite format 3", 16)}};
    for (const auto& other : others) {
        SCOPED_TRACE(other.name);
        const fs::path file = media / other.name;
        {
            std::ofstream out(file);
            out << other.head;
            for (int line = 0; line < 100; ++line) out << std::string(63, 'a' + line % 26) << "\n";
        }
        const fs::path journal = vexa::test::plantHotJournal(file);
        const std::string bytes = fileBytes(file);
        const std::string journalBytes = fileBytes(journal);
        EXPECT_EQ(enrol(7, "alice1.jpg", file.string())["result"]["msg"], "Pipeline Run FAILED");
        EXPECT_EQ(identify("alice3.jpg", file.string())["result"]["msg"], "Pipeline Run FAILED");
        EXPECT_TRUE(fileBytes(file) == bytes) << "now " << fs::file_size(file) << " bytes";
        EXPECT_TRUE(fileBytes(journal) == journalBytes);
    }

    // Identification reads a face database only as the file itself.
    EXPECT_EQ(enrol(7, "alice1.jpg", db())["status"], "complete");
    const std::string bytes = fileBytes(db());
    fs::create_symlink(db(), db("alias.db"));
    EXPECT_EQ(identify("alice3.jpg", db("alias.db"))["result"]["msg"], "Pipeline Run FAILED");
    EXPECT_EQ(fileBytes(db()), bytes);
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 7);
}

// Idle identification jobs may keep no memory: each one goes with its loaded table.
class FacesWithoutIdleMemory : public Faces {
protected:
    void SetUp() override {
        // The later line wins over the shipped one.
        std::ofstream(server.root() / "vexaServerConfig.cfg", std::ios::app) << "\nMaxIdlePipelinesMemoryMB:0\n";
        Faces::SetUp();
    }
};

TEST_F(FacesWithoutIdleMemory, AnIdleJobKeepingMoreThanTheBoundIsDropped) {
    EXPECT_EQ(enrol(7, "alice1.jpg", db())["status"], "complete");
    EXPECT_EQ(firstFace(identify("alice3.jpg", db())).first, 7);
    EXPECT_EQ(firstFace(identify("alice2.jpg", db())).first, 7);
    EXPECT_EQ(pipelinesBuilt(2), 2) << server.output();
    EXPECT_TRUE(server.waitForOutput("least recently used idle job(s)")) << server.output();
}
