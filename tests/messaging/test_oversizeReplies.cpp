// What the hub sends in place of a reply too large for one message, checked against the shipped schema.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo/log/log.hpp"
#include "server/messaging/JSONSchemaValidator.h"
#include "server/messaging/jsonText.h"
#include "server/messaging/oversizeReplies.h"
#include "server/messaging/transportLimits.h"
#include "tests/messaging/deployedSchema.h"

using nlohmann::json;

namespace {

// Checks what oversizeReplacements puts in place of a reply whose compact text plus line feed is
// longer than kMaxClientTextBytes, and how fitRequestList trims a request list. The helpers build
// messages that pass the limit. Each replacement is serialised again with compactJson and a line
// feed, measured against the limit, and validated by the one JSONSchemaValidator that is loaded
// for the whole suite. The checks cover the failed-progress wording for each message kind, the
// extra final failure that follows only a complete progress, and how an overlong failure text is
// cut. They also check that a trimmed list keeps the newest ids and counts the rest.
json envelope(const std::string& msgType, const json& payload) {
    // The requestid is fixed at 12 and the payload sits under a key equal to msgtype; the first
    // test expects the replacement to carry the same 12.
    return {{"msgtype", msgType}, {"requestid", 12}, {msgType, payload}};
}

json faces(int count) {
    json list = json::array();
    // Each face adds a few dozen bytes of compact text, so the face count a case picks decides
    // whether the message passes the limit.
    for (int i = 0; i < count; ++i) list.push_back({{"id", i}, {"score", 0.8500000238418579}});
    return list;
}

json frameObjects(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        // The box and object id are fixed strings, so every object has the same size and the
        // object count alone sets how large a frame grows.
        list.push_back(
            {{"box", "[10.000000,20.500000,30.000000,40.250000]"}, {"objectid", "9a0c9a0c9a0c9a0c9a0c9a0c9a0c9a0c"}});
    }
    return list;
}

class OversizeReplies : public ::testing::Test {
protected:
    // The schema loads once and every test reuses it; TearDownTestSuite frees it so it does not
    // outlive the suite.
    static void SetUpTestSuite() { validator = loadDeployedSchema(); }
    static void TearDownTestSuite() { validator.reset(); }
    void SetUp() override {
        // Failing in SetUp keeps every test body from dereferencing a null validator when the
        // schema did not load.
        ASSERT_TRUE(validator) << "config/jsonSchema.txt did not load";
        kvo::log::setLevel(kvo::log::error);
    }

    static std::unique_ptr<JSONSchemaValidator> validator;
};

// This is the out-of-class definition the static member needs; it stays null until SetUpTestSuite
// fills it.
std::unique_ptr<JSONSchemaValidator> OversizeReplies::validator;

}  // namespace

TEST_F(OversizeReplies, EachKindBecomesAFailedProgressThatFitsAndSaysWhy) {
    // A 20000-byte string field is enough on its own to push a message past the limit.
    const std::string longPath(20000, 'p');
    const struct {
        const char* what;
        json message;
        std::string msg;
    } cases[] = {
        {"final complete", envelope("progress", {{"status", "complete"}, {"result", {{"faces", faces(360)}}}}),
         "result too large: 360 faces"},
        {"outputwritten", envelope("progress", {{"status", "outputwritten"}, {"result", {{"outputpath", longPath}}}}),
         "outputwritten result too large: "},
        {"frame", envelope("frame", {{"objects", frameObjects(120)}, {"timestamp", 33333}}),
         "frame too large to send: 120 objects at timestamp 33333"},
        {"lone frame of a batch",
         envelope("framebatch", json::array({{{"objects", frameObjects(110)}, {"timestamp", 7}}})),
         "frame too large to send: 110 objects at timestamp 7"},
        {"object", envelope("object", {{"objectid", "9a0c"}, {"attributes", {{"string", longPath}}}}),
         "object too large to send: objectid 9a0c, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The +1 counts the line feed that ends each sent text, the same way replacement texts are
        // measured below.
        const std::size_t bytes = compactJson(c.message).size() + 1;
        // This guards the case itself, because a message that already fits would not exercise any
        // replacement.
        ASSERT_GT(bytes, kMaxClientTextBytes);
        const std::vector<json> replacements = oversizeReplacements(c.message, bytes);
        ASSERT_FALSE(replacements.empty());
        // Every replacement must fit and pass the schema, not only the first.
        for (const json& each : replacements) {
            const std::string text = compactJson(each) + "\n";
            EXPECT_LE(text.size(), kMaxClientTextBytes);
            EXPECT_TRUE(validator->ValidateValue(each, text)) << text;
        }
        const json& replacement = replacements.front();
        const std::string text = compactJson(replacement) + "\n";
        EXPECT_LE(text.size(), kMaxClientTextBytes);
        EXPECT_TRUE(validator->ValidateValue(replacement, text)) << text;
        EXPECT_EQ(replacement["requestid"], 12);
        EXPECT_EQ(replacement["progress"]["status"], "failed");
        // Only a prefix is compared, because some failure texts go on past the expected wording.
        EXPECT_TRUE(replacement["progress"]["result"]["msg"].get<std::string>().starts_with(c.msg)) << text;
        // Only a final "complete" is followed by the final failure a failed run ends with.
        const bool final = c.message["msgtype"] == "progress" && c.message["progress"]["status"] == "complete";
        // A complete progress gives two replacements and every other kind gives exactly one.
        ASSERT_EQ(replacements.size(), final ? 2u : 1u);
        if (final) {
            EXPECT_EQ(replacements.back()["progress"],
                      json({{"result", {{"msg", "Pipeline Run FAILED"}}}, {"status", "failed"}}));
        }
    }

    // A failure text too long keeps its start and says it was cut, even
    // where escaping swells it and a character spans the cut.
    const std::string controls(30000, '\x01');
    // These are 999 ASCII bytes followed by a two-byte character at bytes 999 and 1000, so a cut
    // at 1000 bytes would land inside that character.
    const std::string accented = std::string(999, 'a') + "\xc3\xa9" + std::string(20000, 'b');
    for (const std::string& text : {controls, accented}) {
        const json message = envelope("progress", {{"status", "failed"}, {"result", {{"msg", text}}}});
        // The true size, compact text plus line feed, is passed as the measured size.
        const json replacement = oversizeReplacements(message, compactJson(message).size() + 1).front();
        const std::string out = compactJson(replacement) + "\n";
        EXPECT_LE(out.size(), kMaxClientTextBytes);
        EXPECT_TRUE(validator->ValidateValue(replacement, out)) << out;
        const std::string msg = replacement["progress"]["result"]["msg"];
        EXPECT_EQ(msg.substr(0, 999), text.substr(0, 999));
        // The suffix gives the original byte count: 30000 for controls, and 999 + 2 + 20000 =
        // 21001 for accented.
        EXPECT_TRUE(msg.ends_with("... (shortened from " + std::to_string(text.size()) + " bytes)")) << msg;
    }
    // Bytes 999 to 1001 of the kept text are already the ellipsis, so the cut fell at 999, before
    // the two-byte character, instead of splitting it.
    EXPECT_EQ(
        json::parse(compactJson(
            oversizeReplacements(envelope("progress", {{"status", "failed"}, {"result", {{"msg", accented}}}}), 30000)
                .front()))["progress"]["result"]["msg"]
            .get<std::string>()
            .substr(999, 3),
        "...")
        << "the two-byte character at the cut is left out whole";
}

TEST_F(OversizeReplies, RequestListsKeepTheNewestIdsThatFit) {
    // With 3 the list fits as it is; the larger counts force trimming.
    for (const int count : {3, 5000, 100000}) {
        SCOPED_TRACE(count);
        // Only the newest ids are listed: no more can fit.
        const int listed = std::min<int>(count, kMostListedRequestIDs);
        json requests = json::array();
        // The ids run in steps of 1000 up to count * 1000 with the newest last; for count 3 they
        // are 1000, 2000 and 3000.
        for (int id = count - listed + 1; id <= count; ++id) requests.push_back({{"requestid", id * 1000}});
        json result = {{"clientkey", "0123456789abcdef0123456789abcdef"}, {"requests", requests}};
        // The call gets the newest id and the total number held, so it can report how many ids it
        // left out.
        fitRequestList(result, count * 1000, count);
        const json message = envelope("progress", {{"status", "complete"}, {"result", result}});
        const std::string text = compactJson(message) + "\n";
        EXPECT_LE(text.size(), kMaxClientTextBytes);
        EXPECT_TRUE(validator->ValidateValue(message, text)) << text;
        const json& kept = result["requests"];
        // Three short ids fit, so the list is left untouched and no requestsomitted member is
        // added.
        if (count == 3) {
            EXPECT_EQ(kept, requests);
            EXPECT_FALSE(result.contains("requestsomitted"));
            continue;
        }
        // Ending within 40 bytes of the limit shows the list was filled, not cut short early.
        EXPECT_GT(text.size(), kMaxClientTextBytes - 40) << "as many as fit";
        EXPECT_EQ(kept.back()["requestid"], count * 1000);
        // The kept ids form one run that ends at the newest, so the first id is (count - kept + 1)
        // * 1000.
        EXPECT_EQ(kept.front()["requestid"], (count - static_cast<int>(kept.size()) + 1) * 1000);
        EXPECT_EQ(result["requestsomitted"], count - kept.size());
    }
    // Fewer listed than held: the rest are counted though the list fits.
    json result = {{"clientkey", "0123456789abcdef0123456789abcdef"}, {"requests", {{{"requestid", 9}}}}};
    // With 4 held and 1 listed, requestsomitted becomes 4 - 1 = 3.
    fitRequestList(result, 9, 4);
    EXPECT_EQ(result["requests"], json::parse(R"([{"requestid":9}])"));
    EXPECT_EQ(result["requestsomitted"], 3);
}
