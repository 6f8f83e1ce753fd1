// A client's long texts cost the log a short prefix and a length at every
// site that writes them, with the characters that could reorder a line escaped.
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/RunningServerTest.h"
#include "tests/e2e/protocolHelpers.h"

using nlohmann::json;

namespace {

// A path no file has, starting with a right-to-left override, 60 KB long.
const std::string kMarker = "/nonexistent/";
const std::string kLongPath = kMarker + "\xe2\x80\xae" + std::string(61440, 'x');

using ClientTextInLog = RunningServerTest;

}  // namespace

TEST_F(ClientTextInLog, LongPathsAndNamesAreLoggedAsAShortEscapedStartAndTheirLength) {
    const struct {
        const char* requestType;
        json params;
        std::vector<std::string> sites;  // lines that must show the text
    } cases[] = {
        {"detect.analyze",
         {{"detectiontypes", {"car"}}, {"videopath", kLongPath}, {"videotype", "file"}, {"outputthumbspath", "/tmp"}},
         {"kRequestTypeDetectAnalyze requestID=2  msgType=request  videoPath=" + kMarker,
          ": DOES NOT EXIST videoPath=" + kMarker}},
        {"reco.faceReco",
         {{"groupid", kLongPath}, {"dbfaces", kLongPath}, {"imagepath", kLongPath}},
         {"groupID=" + kMarker, "  dbFaces=" + kMarker, "  imagePath=" + kMarker}},
        {"reco.addFaces",
         {{"groupid", "g"},
          {"objectid", 1},
          {"dbfaces", "/tmp/f.db"},
          {"imagespath", kLongPath},
          {"filelist", kLongPath}},
         {"  imagesPath=" + kMarker, "  fileList=" + kMarker}},
    };
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    int requestID = 1;
    for (const auto& c : cases) {
        client.send(requestLine(++requestID, c.requestType, key, c.params));
        const JobResult result = collectJob(client, requestID);
        EXPECT_FALSE(result.progress.empty()) << c.requestType;
        for (const auto& site : c.sites) EXPECT_TRUE(server.waitForOutput(site)) << site;
    }

    // Each showing: the escaped override, at most 200 bytes in all, and the length.
    const std::regex shown(R"(/nonexistent/\\u202ex*( \.\.\. \(\d+ bytes\)))");
    const std::string log = server.output();
    std::istringstream lines(log);
    int showings = 0;
    for (std::string line; std::getline(lines, line);) {
        for (auto at = line.find(kMarker); at != std::string::npos; at = line.find(kMarker, at + 1)) {
            ++showings;
            std::smatch found;
            const std::string rest = line.substr(at);
            ASSERT_TRUE(std::regex_search(rest, found, shown, std::regex_constants::match_continuous))
                << line.substr(0, 2000);
            EXPECT_LE(static_cast<std::size_t>(found.position(1)), 200u) << line.substr(0, 2000);
        }
    }
    EXPECT_GE(showings, 7);
    // Where the path is shown on its own, its length is the path's.
    const std::string pathLength = " ... (" + std::to_string(kLongPath.size()) + " bytes)";
    for (const auto& c : cases) {
        for (const auto& site : c.sites) {
            const auto at = log.find(site);
            ASSERT_NE(at, std::string::npos) << site;
            const std::string line = log.substr(at, log.find('\n', at) - at);
            EXPECT_NE(line.find(pathLength), std::string::npos) << line.substr(0, 2000);
        }
    }
    EXPECT_EQ(log.find("\xe2\x80\xae"), std::string::npos) << "the override reaches the log raw";
}
