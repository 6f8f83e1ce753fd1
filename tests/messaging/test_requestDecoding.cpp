// Decoding of "request" messages into request records, and their admission by the hub.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/clientMessageForLog.h"
#include "server/messaging/jsonText.h"
#include "server/messaging/requestDecoding.h"
#include "tests/support/HubFixture.h"
#include "tests/support/LogCapture.h"

using nlohmann::json;
using vexa::test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Client key written into every request that requestMessage builds; each decoded record must carry
// it back unchanged as clientKey.
const std::string kKey = "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk";
// Envelope request id used by every built message; it comes back as requestID on the record and
// shows as "requestID=7" in the logged lines checked further down.
constexpr int32_t kID = 7;

// Builds the full envelope: msgtype "request", requestid kID, and an inner "request" object
// holding requesttype and clientkey. "params" and "subscribe" are added only when not null, so
// passing nullptr leaves the member out entirely; the "cancel without params" refusal case depends
// on that.
json requestMessage(const std::string& type, json params, json subscribe = nullptr) {
    json request = {{"requesttype", type}, {"clientkey", kKey}};
    if (!params.is_null()) request["params"] = std::move(params);
    if (!subscribe.is_null()) request["subscribe"] = std::move(subscribe);
    return {{"msgtype", "request"}, {"requestid", kID}, {"request", std::move(request)}};
}

// The track parameters every accepted track case starts from; the optional members are layered on
// with with(), and single members are taken out with without() to provoke refusals.
json trackParams() {
    return {{"detectiontypes", {"car", "person"}}, {"videopath", "/v/in.mp4"}, {"outputthumbspath", "/v/thumbs"}};
}

// Detect parameters differ from the track set by "videotype", whose absence is one of the refusal
// cases.
json detectParams() {
    return {{"detectiontypes", {"person"}},
            {"videopath", "/v/in.mp4"},
            {"videotype", "file"},
            {"outputthumbspath", "/v/thumbs"}};
}

// Takes params by value and returns the edited copy, so the base builders are never altered and
// calls can be nested to add several members, as the track case with four optional members does.
json with(json params, const std::string& key, json value) {
    params[key] = std::move(value);
    return params;
}

// Works on a copy like with(); erasing a key that is not present leaves the object as it was.
json without(json params, const std::string& key) {
    params.erase(key);
    return params;
}

// Mirrors the decoder's two steps: the header is read first, and when that fails a
// default-constructed DecodedRequest comes back without decodeRequest being called. The hub
// defaults to null because only the test that checks messageHandler needs a real one.
DecodedRequest decode(const json& message, MessageHandler* hub = nullptr) {
    RequestHeader header;
    if (!readRequestHeader(message, header)) return {};
    return decodeRequest(message, header, hub);
}

// The message as the log shows it (the server's masking filter is not installed here).
std::string logged(const json& message) { return clientMessageForLog(message); }

// Each test that calls useConfig writes its own configuration file and loads it. The file is
// removed again after every test.
class RequestDecoding : public ::testing::Test {
protected:
    // fs::remove on a path that was never written just returns false, so tests that never call
    // useConfig tear down without trouble.
    void TearDown() override { fs::remove(cfg); }

    // The ofstream is a temporary, so it is flushed and closed at the end of its statement, before
    // VexaConfig::Create reads the file; swapping the order would load an empty file.
    void useConfig(const std::string& text) {
        std::ofstream(cfg) << text;
        VexaConfig::Create(cfg.string());
    }

    // The process id in the name keeps test processes running at the same time from writing over
    // each other's file.
    const fs::path cfg = fs::temp_directory_path() / ("vexa-requests-" + std::to_string(::getpid()) + ".cfg");
};

// One row per request type: a trace name, the message to decode, the pipelineType the record must
// report, and a check for the fields only that type fills.
struct Expectations {
    const char* name;
    json message;
    std::string pipelineType;
    std::function<void(const RequestInfo&)> check;
};

}  // namespace

// The configured ThresholdMinObjectArea, TrackerType and ThresholdDetectorConfidence reappear on
// the video records as sizeThreshold 42.5, trackerType gpuTracker and detConfThreshold 0.25.
TEST_F(RequestDecoding, EachTypeBecomesItsTypedElements) {
    useConfig("ThresholdMinObjectArea:42.5\nTrackerType:gpuTracker\nThresholdDetectorConfidence:0.25\n");
    const std::vector<Expectations> cases = {
        {"ping", requestMessage("ping", nullptr), "ping",
         [](const RequestInfo& r) {
             // A ping record has no videoPath (an empty string) but still gets one default frame
             // subscription.
             EXPECT_EQ(r.getString("videoPath"), "");
             EXPECT_EQ(r.getSubscribedCount("frame"), 1);
         }},
        {"cancel all", requestMessage("cancel", {{"requestid", -1}}), "cancel",
         [](const RequestInfo& r) { EXPECT_EQ(r.getInt("targetRequestID"), -1); }},
        {"reco.addFaces",
         requestMessage("reco.addFaces", {{"groupid", "g1"},
                                          {"objectid", 17},
                                          {"dbfaces", "/db/faces.db"},
                                          {"imagespath", "/img"},
                                          {"filelist", "a.jpg,b.jpg"}}),
         "RecoAddFaces",
         [](const RequestInfo& r) {
             // The request's "imagespath" member is stored under imagePath, and imagesPath stays
             // empty; the logged line for addFaces still prints it as imagesPath.
             EXPECT_EQ(r.getString("groupID"), "g1");
             EXPECT_EQ(r.getInt("objectID"), 17);
             EXPECT_EQ(r.getString("dbFaces"), "/db/faces.db");
             EXPECT_EQ(r.getString("imagePath"), "/img");
             EXPECT_EQ(r.getString("imagesPath"), "");
             EXPECT_EQ(r.getString("fileList"), "a.jpg,b.jpg");
         }},
        {"reco.faceReco ignores subscriptions",
         requestMessage("reco.faceReco", {{"groupid", "g2"}, {"dbfaces", "/db/f.db"}, {"imagepath", "/img/1.jpg"}},
                        {{{"msgtype", "frame"}, {"batchsize", 10}}}),
         "RecoFace",
         [](const RequestInfo& r) {
             // The subscribe list with batchsize 10 is not applied: frame and object both stay at
             // the default count of 1.
             EXPECT_EQ(r.getString("groupID"), "g2");
             EXPECT_EQ(r.getString("dbFaces"), "/db/f.db");
             EXPECT_EQ(r.getString("imagePath"), "/img/1.jpg");
             EXPECT_EQ(r.getSubscribedCount("frame"), 1);
             EXPECT_EQ(r.getSubscribedCount("object"), 1);
         }},
        {"track with every optional member; tracker and confidence stay configured",
         requestMessage("track.objectClassification",
                        with(with(with(with(trackParams(), "writefinaloutput", "yes"), "sizethreshold", 250),
                                  "trackertype", "other"),
                             "detconfthreshold", 0.9),
                        {{{"msgtype", "object"}, {"batchsize", 0}}, {{"msgtype", "frame"}, {"batchsize", 5}}}),
         "VideoTrackObjectsClassify",
         [](const RequestInfo& r) {
             // Member order from the list is kept, so {"car","person"} comes back in that order.
             EXPECT_EQ(r.getListString("detectionTypes"), (std::vector<std::string>{"car", "person"}));
             EXPECT_EQ(r.getString("videoPath"), "/v/in.mp4");
             EXPECT_EQ(r.getString("outputThumbsPath"), "/v/thumbs");
             EXPECT_EQ(r.getString("writeFinalOutput"), "yes");
             // A sizethreshold of 250 in the request overrides the configured 42.5, while
             // trackertype "other" and detconfthreshold 0.9 are ignored in favour of the
             // configuration, as the next two checks show.
             EXPECT_FLOAT_EQ(r.getFloat("sizeThreshold"), 250.0f);
             EXPECT_EQ(r.getString("trackerType"), "gpuTracker");
             EXPECT_FLOAT_EQ(r.getFloat("detConfThreshold"), 0.25f);
             // A batch size of 0 is stored as given, and because an explicit subscribe list
             // replaces the defaults, progress, which is not listed, ends up at 0.
             EXPECT_EQ(r.getSubscribedCount("object"), 0);
             EXPECT_EQ(r.getSubscribedCount("frame"), 5);
             EXPECT_EQ(r.getSubscribedCount("progress"), 0);
         }},
        {"track with the required members only", requestMessage("track.objectClassification", trackParams()),
         "VideoTrackObjectsClassify",
         [](const RequestInfo& r) {
             // Without the optional members, writeFinalOutput defaults to "none", sizeThreshold
             // falls back to the configured 42.5, and progress keeps its default subscription of
             // 1.
             EXPECT_EQ(r.getString("writeFinalOutput"), "none");
             EXPECT_FLOAT_EQ(r.getFloat("sizeThreshold"), 42.5f);
             EXPECT_EQ(r.getString("trackerType"), "gpuTracker");
             EXPECT_FLOAT_EQ(r.getFloat("detConfThreshold"), 0.25f);
             EXPECT_EQ(r.getSubscribedCount("progress"), 1);
         }},
        {"detect with every optional member",
         requestMessage(
             "detect.analyze",
             with(with(with(detectParams(), "targetrate", 2.5), "sizethreshold", 12), "writefinaloutput", "yes"),
             {{{"msgtype", "frame"}, {"batchsize", 10}}}),
         "VideoDetectAnalyze",
         [](const RequestInfo& r) {
             // The detect record takes its fields from the same param names as track but also
             // stores videoType.
             EXPECT_EQ(r.getListString("detectionTypes"), (std::vector<std::string>{"person"}));
             EXPECT_EQ(r.getString("videoPath"), "/v/in.mp4");
             EXPECT_EQ(r.getString("videoType"), "file");
             EXPECT_EQ(r.getString("outputThumbsPath"), "/v/thumbs");
             // writefinaloutput "yes" is not copied onto a detect record; the field stays empty.
             EXPECT_EQ(r.getString("writeFinalOutput"), "");
             EXPECT_FLOAT_EQ(r.getFloat("targetRate"), 2.5f);
             EXPECT_FLOAT_EQ(r.getFloat("sizeThreshold"), 12.0f);
             EXPECT_EQ(r.getSubscribedCount("frame"), 10);
             EXPECT_EQ(r.getSubscribedCount("object"), 0);
             EXPECT_EQ(r.getSubscribedCount("progress"), 0);
         }},
        {"detect with the required members only", requestMessage("detect.analyze", detectParams()),
         "VideoDetectAnalyze",
         [](const RequestInfo& r) {
             // With no targetrate given, targetRate is 0 and the configured values supply the
             // remaining thresholds.
             EXPECT_FLOAT_EQ(r.getFloat("targetRate"), 0.0f);
             EXPECT_FLOAT_EQ(r.getFloat("sizeThreshold"), 42.5f);
             EXPECT_EQ(r.getString("trackerType"), "gpuTracker");
             EXPECT_FLOAT_EQ(r.getFloat("detConfThreshold"), 0.25f);
             EXPECT_EQ(r.getSubscribedCount("frame"), 1);
         }},
    };
    // One hub serves every case, so each record's messageHandler pointer must equal its address.
    MessageHandler hub;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must decode; the shared fields are checked here and the type-specific ones by
        // the row's check.
        const DecodedRequest decoded = decode(c.message, &hub);
        ASSERT_EQ(decoded.status, RequestDecodeStatus::Decoded);
        ASSERT_TRUE(decoded.request);
        EXPECT_EQ(decoded.request->pipelineType, c.pipelineType);
        EXPECT_EQ(decoded.request->requestID, kID);
        EXPECT_EQ(decoded.request->clientKey, kKey);
        EXPECT_EQ(decoded.request->messageHandler, &hub);
        c.check(*decoded.request);
    }
}

// Only an unrelated key is configured, so the three thresholds fall back to their built-in values:
// sizeThreshold 100, trackerType cpuFast and detConfThreshold 0.5.
TEST_F(RequestDecoding, UnconfiguredKeysTakeTheBuiltInDefaults) {
    useConfig("ImageQuality:90\n");
    for (const auto& message : {requestMessage("track.objectClassification", trackParams()),
                                requestMessage("detect.analyze", detectParams())}) {
        const DecodedRequest decoded = decode(message);
        ASSERT_TRUE(decoded.request) << message;
        EXPECT_FLOAT_EQ(decoded.request->getFloat("sizeThreshold"), 100.0f);
        EXPECT_EQ(decoded.request->getString("trackerType"), "cpuFast");
        EXPECT_FLOAT_EQ(decoded.request->getFloat("detConfThreshold"), 0.5f);
    }
}

// A fresh process, so no configuration was created before.
TEST(RequestDecodingDeathTest, WithoutAnyConfigurationTheBuiltInDefaultsHold) {
    // The threadsafe style re-runs the test binary for just this test, so the child process starts
    // before any fixture has called VexaConfig::Create.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child folds its checks into the exit code: 0 only if no configuration exists and the
    // detect record carries all four built-in defaults, including targetRate 0. The empty pattern
    // accepts any stderr output.
    EXPECT_EXIT(
        {
            kvo::log::setLevel(kvo::log::error);
            const bool noConfig = VexaConfig::GetConfig() == nullptr;
            const DecodedRequest decoded = decode(requestMessage("detect.analyze", detectParams()));
            const bool defaults = decoded.request && decoded.request->getFloat("sizeThreshold") == 100.0f &&
                                  decoded.request->getString("trackerType") == "cpuFast" &&
                                  decoded.request->getFloat("detConfThreshold") == 0.5f &&
                                  decoded.request->getFloat("targetRate") == 0.0f;
            std::exit(noConfig && defaults ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Every malformed request yields no record and logs one error line made of a fixed prefix and the
// message as clientMessageForLog renders it.
TEST_F(RequestDecoding, RefusalsLogTheirLineAndYieldNoRecord) {
    useConfig("ImageQuality:90\n");
    // Common prefix of most refusal lines; cancel refusals are logged under
    // "MessageHandler.MessageBuilder:" instead.
    const std::string req = "MessageHandler.MessageBuilderRequest: ";
    // A null reason means only the head of the line is checked, as for the non-video types.
    struct Case {
        const char* name;
        json message;
        RequestDecodeStatus status;
        std::string line;    // the whole error line before the message
        const char* reason;  // video types: text the reason after "  exc.what: " must hold
    };
    // Cancel ids are refused when they are text, fractional, or beyond 32 bits (4294967295). For
    // video types the reason names the offending member, down to an element index such as
    // "detectiontypes[1]". A sizethreshold of 1e300 is refused because it does not fit a float.
    const std::vector<Case> cases = {
        {"unknown type", requestMessage("Ping", nullptr), RequestDecodeStatus::UnknownType,
         req + "UNKOWN requestType=Ping  json=", nullptr},
        {"cancel without params", requestMessage("cancel", nullptr), RequestDecodeStatus::Refused,
         "MessageHandler.MessageBuilder: incoming message ERROR on kRequestTypeCancel  json=", nullptr},
        {"cancel id as text", requestMessage("cancel", {{"requestid", "5"}}), RequestDecodeStatus::Refused,
         "MessageHandler.MessageBuilder: incoming message ERROR on kRequestTypeCancel  json=", nullptr},
        {"cancel id fractional", requestMessage("cancel", {{"requestid", 1.5}}), RequestDecodeStatus::Refused,
         "MessageHandler.MessageBuilder: incoming message ERROR on kRequestTypeCancel  json=", nullptr},
        {"cancel id beyond 32 bits", requestMessage("cancel", {{"requestid", 4294967295LL}}),
         RequestDecodeStatus::Refused,
         "MessageHandler.MessageBuilder: incoming message ERROR on kRequestTypeCancel  json=", nullptr},
        {"addFaces objectid as text",
         requestMessage(
             "reco.addFaces",
             {{"groupid", "g"}, {"objectid", "17"}, {"dbfaces", "d"}, {"imagespath", "i"}, {"filelist", "f"}}),
         RequestDecodeStatus::Refused, req + "incoming message ERROR on kMsgTypeRecoAddFaces  json=", nullptr},
        {"addFaces without filelist",
         requestMessage("reco.addFaces", {{"groupid", "g"}, {"objectid", 1}, {"dbfaces", "d"}, {"imagespath", "i"}}),
         RequestDecodeStatus::Refused, req + "incoming message ERROR on kMsgTypeRecoAddFaces  json=", nullptr},
        {"faceReco with the enrolment key for the image",
         requestMessage("reco.faceReco", {{"groupid", "g"}, {"dbfaces", "d"}, {"imagespath", "i"}}),
         RequestDecodeStatus::Refused, req + "incoming message ERROR on kMsgTypeRecoFace  json=", nullptr},
        {"faceReco params not an object", requestMessage("reco.faceReco", json::array({"g", "d", "i"})),
         RequestDecodeStatus::Refused, req + "incoming message ERROR on kMsgTypeRecoFace  json=", nullptr},
        {"track detectiontypes as one text",
         requestMessage("track.objectClassification", with(trackParams(), "detectiontypes", "car")),
         RequestDecodeStatus::Refused,
         req + "incoming message ERROR on kMsgTypeTrackObjectClassification  json=", "detectiontypes"},
        {"track detectiontypes element not text",
         requestMessage("track.objectClassification", with(trackParams(), "detectiontypes", {"car", 3})),
         RequestDecodeStatus::Refused,
         req + "incoming message ERROR on kMsgTypeTrackObjectClassification  json=", "detectiontypes[1]"},
        {"track without outputthumbspath",
         requestMessage("track.objectClassification", without(trackParams(), "outputthumbspath")),
         RequestDecodeStatus::Refused,
         req + "incoming message ERROR on kMsgTypeTrackObjectClassification  json=", "outputthumbspath"},
        {"track writefinaloutput not text",
         requestMessage("track.objectClassification", with(trackParams(), "writefinaloutput", true)),
         RequestDecodeStatus::Refused,
         req + "incoming message ERROR on kMsgTypeTrackObjectClassification  json=", "writefinaloutput"},
        {"track sizethreshold as text",
         requestMessage("track.objectClassification", with(trackParams(), "sizethreshold", "250")),
         RequestDecodeStatus::Refused,
         req + "incoming message ERROR on kMsgTypeTrackObjectClassification  json=", "sizethreshold"},
        {"track subscribe not an array",
         requestMessage("track.objectClassification", trackParams(), {{"msgtype", "frame"}, {"batchsize", 2}}),
         RequestDecodeStatus::Refused,
         req + "incoming message ERROR on kMsgTypeTrackObjectClassification  json=", "subscribe"},
        {"track subscription without batchsize",
         requestMessage("track.objectClassification", trackParams(), {{{"msgtype", "frame"}}}),
         RequestDecodeStatus::Refused,
         req + "incoming message ERROR on kMsgTypeTrackObjectClassification  json=", "batchsize"},
        {"detect without videotype", requestMessage("detect.analyze", without(detectParams(), "videotype")),
         RequestDecodeStatus::Refused, req + "incoming message ERROR on kRequestTypeDetectAnalyze  json=", "videotype"},
        {"detect targetrate as text", requestMessage("detect.analyze", with(detectParams(), "targetrate", "fast")),
         RequestDecodeStatus::Refused,
         req + "incoming message ERROR on kRequestTypeDetectAnalyze  json=", "targetrate"},
        {"detect sizethreshold beyond float",
         requestMessage("detect.analyze", with(detectParams(), "sizethreshold", 1e300)), RequestDecodeStatus::Refused,
         req + "incoming message ERROR on kRequestTypeDetectAnalyze  json=", "sizethreshold"},
        {"detect subscription batch size fractional",
         requestMessage("detect.analyze", detectParams(), {{{"msgtype", "frame"}, {"batchsize", 2.5}}}),
         RequestDecodeStatus::Refused, req + "incoming message ERROR on kRequestTypeDetectAnalyze  json=", "batchsize"},
    };
    // The capture is cleared before each case, so has() and lines() only see what that one decode
    // logged.
    LogCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        const DecodedRequest decoded = decode(c.message);
        EXPECT_EQ(decoded.status, c.status);
        EXPECT_FALSE(decoded.request);
        // head is the exact text that should open the error line: the fixed text plus the logged
        // form of the message.
        const std::string head = c.line + logged(c.message);
        if (!c.reason) {
            EXPECT_TRUE(capture.has("error", head)) << capture.text();
            continue;
        }
        // For video types the line must continue with "  exc.what: " after the echoed message. The
        // reason is searched only from that offset on, so a member name that merely appears inside
        // the echoed json cannot satisfy the check.
        const std::string withReason = head + "  exc.what: ";
        bool found = false;
        for (const auto& line : capture.lines()) {
            if (line.level != "error" || !line.text.starts_with(withReason)) continue;
            found = true;
            EXPECT_NE(line.text.find(c.reason, withReason.size()), std::string::npos) << line.text;
        }
        EXPECT_TRUE(found) << capture.text();
    }
}

// Envelope faults (requestid, msgtype) and faults in the inner request object produce two
// different error lines, and every fault makes readRequestHeader return false.
TEST(RequestHeader, MissingOrMistypedFieldsAreRefusedWithTheirLine) {
    const std::string envelope =
        "MessageHandler.MessageBuilderRequest: incoming message BAD requestID, type, clientKey  json=";
    const std::string type = "MessageHandler.MessageBuilderRequest: incoming message BAD requestType  json=";
    const json good = requestMessage("ping", nullptr);
    // Each case is the good ping message with a single change applied to a copy.
    auto edit = [&](const std::function<void(json&)>& change) {
        json message = good;
        change(message);
        return message;
    };
    // 2147483648 is one past the largest int32, so it is refused as requestid. A numeric clientkey
    // is refused with the requestType line, not the envelope line.
    const struct {
        const char* name;
        json message;
        std::string line;
    } cases[] = {
        {"no requestid", edit([](json& m) { m.erase("requestid"); }), envelope},
        {"requestid beyond 32 bits", edit([](json& m) { m["requestid"] = 2147483648LL; }), envelope},
        {"requestid as text", edit([](json& m) { m["requestid"] = "7"; }), envelope},
        {"msgtype not text", edit([](json& m) { m["msgtype"] = 1; }), envelope},
        {"no request", edit([](json& m) { m.erase("request"); }), type},
        {"request not an object", edit([](json& m) { m["request"] = "ping"; }), type},
        {"no requesttype", edit([](json& m) { m["request"].erase("requesttype"); }), type},
        {"clientkey not text", edit([](json& m) { m["request"]["clientkey"] = 12345678901LL; }), type},
    };
    LogCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        RequestHeader header;
        EXPECT_FALSE(readRequestHeader(c.message, header));
        EXPECT_TRUE(capture.has("error", c.line + logged(c.message))) << capture.text();
    }

    // The unchanged message yields a header whose four fields are copied from it as they stand.
    RequestHeader header;
    ASSERT_TRUE(readRequestHeader(good, header));
    EXPECT_EQ(header.requestID, kID);
    EXPECT_EQ(header.msgType, "request");
    EXPECT_EQ(header.requestType, "ping");
    EXPECT_EQ(header.clientKey, kKey);
}

// Names of letters, digits, "_", "-" and "." pass, digits alone included. The refused set covers
// the empty name, whitespace, separators, brackets, "${", a newline, ";", a non-ASCII byte pair
// and a quote.
TEST_F(RequestDecoding, DetectionTypesMustBePlainNames) {
    useConfig("ImageQuality:90\n");
    const std::vector<std::string> plain = {"car", "Person_2", "lp-region.v1", "9"};
    const std::vector<std::string> refused = {
        "", "car person", "car,person", "[car]", "${videoPath}", "car\n", "car;x", "\xC3\xBC" /* u-umlaut */, "a\"b",
    };
    LogCapture capture;
    // Each const char* from the list is converted to a std::string, so it can be compared with
    // "detect.analyze" and concatenated in the traces.
    for (const std::string type : {"track.objectClassification", "detect.analyze"}) {
        const json params = type == "detect.analyze" ? detectParams() : trackParams();
        for (const auto& name : plain) {
            SCOPED_TRACE(type + " plain " + name);
            // The tested name sits second, after a valid "person", so decoding must check every
            // element and not just the first.
            EXPECT_EQ(decode(requestMessage(type, with(params, "detectiontypes", {"person", name}))).status,
                      RequestDecodeStatus::Decoded);
        }
        for (const auto& name : refused) {
            // compactJson quotes and escapes the name, so that "car\n" appears readable in the
            // trace and in the expected log text.
            SCOPED_TRACE(type + " refused " + compactJson(json(name)));
            capture.clear();
            const json message = requestMessage(type, with(params, "detectiontypes", {"car", name}));
            const DecodedRequest decoded = decode(message);
            // The refused name is logged in the same quoted form, followed by " (not a plain
            // name)" and the message.
            EXPECT_EQ(decoded.status, RequestDecodeStatus::InvalidDetectionType);
            EXPECT_FALSE(decoded.request);
            EXPECT_TRUE(capture.has(
                "error", "MessageHandler.MessageBuilderRequest: INVALID detection type=" + compactJson(json(name)) +
                             " (not a plain name)  json=" + logged(message)))
                << capture.text();
        }
    }
}

// A list may hold at most 32 names, all distinct by exact comparison; "car" and "Car" count as
// distinct. An empty list is accepted.
TEST_F(RequestDecoding, DetectionTypeListsNoJobCanUseAreRefused) {
    std::vector<std::string> most;
    // Builds "type0" to "type31", exactly 32 names; tooMany adds a 33rd.
    for (int i = 0; i < 32; ++i) most.push_back("type" + std::to_string(i));
    std::vector<std::string> tooMany = most;
    tooMany.push_back("more");
    const struct {
        const char* name;
        std::vector<std::string> types;
        bool decoded;
        // The refusal text logs the count as "33 names" with "(more than 32)", and a repeat as the
        // repeated name with "(repeated)".
        std::string logged;  // after "INVALID detection type="
    } cases[] = {
        {"empty", {}, true, ""},
        {"32 distinct names", most, true, ""},
        {"names that differ in case only", {"car", "Car"}, true, ""},
        {"33 names", tooMany, false, "\"33 names\" (more than 32)"},
        {"a repeat", {"car", "person", "car"}, false, "\"car\" (repeated)"},
    };
    LogCapture capture;
    for (const std::string type : {"track.objectClassification", "detect.analyze"}) {
        const json params = type == "detect.analyze" ? detectParams() : trackParams();
        for (const auto& c : cases) {
            SCOPED_TRACE(type + " " + c.name);
            capture.clear();
            const json message = requestMessage(type, with(params, "detectiontypes", c.types));
            const DecodedRequest decoded = decode(message);
            if (c.decoded) {
                ASSERT_EQ(decoded.status, RequestDecodeStatus::Decoded);
                // Accepted lists come back unchanged and in their original order.
                EXPECT_EQ(decoded.request->getListString("detectionTypes"), c.types);
            } else {
                EXPECT_EQ(decoded.status, RequestDecodeStatus::InvalidDetectionType);
                EXPECT_TRUE(capture.has("error", "MessageHandler.MessageBuilderRequest: INVALID detection type=" +
                                                     c.logged + "  json=" + logged(message)))
                    << capture.text();
            }
        }
    }
}

// The log lines a decoded request produces are compared in full: level, text and order. Only lines
// from "MessageHandler." sources are kept, so log output from other sources does not affect the
// comparison.
TEST_F(RequestDecoding, DecodedRequestsAreLoggedLineByLine) {
    useConfig("ThresholdMinObjectArea:42.5\nTrackerType:gpuTracker\nThresholdDetectorConfidence:0.25\n");
    using Line = LogCapture::Line;
    const std::string req = "MessageHandler.MessageBuilderRequest: ";
    // Detect lines carry "kRequestTypeDetectAnalyze " after the prefix, while track lines do not.
    const std::string da = req + "kRequestTypeDetectAnalyze ";
    // Video requests log one debug line per detection type, then a summary, then one line per
    // subscription, then the thresholds; detect adds videoType and targetRate. The size threshold
    // is printed as valueSizeThreshold.
    const struct {
        json message;
        std::vector<Line> lines;
    } cases[] = {
        {requestMessage("cancel", {{"requestid", 3}}),
         {{"info", "MessageHandler.MessageBuilder: Cancel  requestID=7  targetRequestID=3"}}},
        {requestMessage("reco.addFaces",
                        {{"groupid", "g"}, {"objectid", 4}, {"dbfaces", "d"}, {"imagespath", "i"}, {"filelist", "f"}}),
         {{"info", req + "requestID=7  msgType=request  groupID=g  objectID=4  dbFaces=d  imagesPath=i  fileList=f"}}},
        {requestMessage("reco.faceReco", {{"groupid", "g"}, {"dbfaces", "d"}, {"imagepath", "i"}}),
         {{"info", req + "requestID=7  msgType=request  groupID=g  dbFaces=d  imagePath=i"}}},
        {requestMessage("track.objectClassification", trackParams(), {{{"msgtype", "frame"}, {"batchsize", 4}}}),
         {{"debug", req + "kMsgKeyDetectionTypes oneType=\"car\""},
          {"debug", req + "kMsgKeyDetectionTypes oneType=\"person\""},
          {"info", req + "requestID=7  msgType=request  videoPath=/v/in.mp4  detectionTypes.size=2"},
          {"info", req + "addSubscribed subscribeMsgType=frame  subscribeBatchSize=4"},
          {"info", req + "valueSizeThreshold=42.5"},
          {"info", req + "trackerType=gpuTracker"},
          {"info", req + "detConfThreshold=0.25"}}},
        {requestMessage("detect.analyze", with(detectParams(), "targetrate", 2.5),
                        {{{"msgtype", "frame"}, {"batchsize", 10}}}),
         {{"debug", da + "kMsgKeyDetectionTypes oneType=\"person\""},
          {"info", da + "requestID=7  msgType=request  videoPath=/v/in.mp4  videoType=file  detectionTypes.size=1"},
          {"info", da + "addSubscribed subscribeMsgType=frame  subscribeBatchSize=10"},
          {"info", da + "valueSizeThreshold=42.5"},
          {"info", da + "targetRate=2.5"},
          {"info", da + "trackerType=gpuTracker"},
          {"info", da + "detConfThreshold=0.25"}}},
    };
    LogCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(compactJson(c.message));
        capture.clear();
        ASSERT_EQ(decode(c.message).status, RequestDecodeStatus::Decoded);
        std::vector<Line> lines;
        for (const auto& line : capture.lines()) {
            // starts_with filters out every line not emitted by a MessageHandler source.
            if (line.text.starts_with("MessageHandler.")) lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

namespace {

// Overrides the key and the id, so each request sent in a hub test can be told apart by the
// requestid in its replies.
json keyed(json message, const std::string& key, int32_t id) {
    message["request"]["clientkey"] = key;
    message["requestid"] = id;
    return message;
}

// The expected reply line as compact JSON with its trailing newline; payload is inserted as
// ready-made JSON text.
std::string progress(int32_t id, const std::string& payload) {
    return "{\"msgtype\":\"progress\",\"progress\":" + payload + ",\"requestid\":" + std::to_string(id) + "}\n";
}

// Runs whole messages through the keyed hub from KeyedHubTest and reads back what each connection
// received.
class RequestHub : public KeyedHubTest {
protected:
    // Sends the message as one newline-terminated compact line. FeedData must accept it, and
    // SignalMessageBuilder makes the hub process what was fed.
    void send(ClientHandle from, const json& message) {
        const std::string line = compactJson(message) + "\n";
        ASSERT_TRUE(hub.FeedData(from, line.data(), line.size()));
        hub.SignalMessageBuilder();
    }

    // Replies of a dropped request would come from a worker; give one time to show.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
};

}  // namespace

// An unknown key, the key of an invalidated connection, and a key too short to match are all
// dropped with no reply; only the fourth request, carrying a live key, is answered.
TEST_F(RequestHub, RequestsWithoutALiveKeyAreDroppedWithoutReply) {
    const std::string unknown = "unknownkey-0123456789";
    // Invalidating the connection makes its key stop counting as live even though it still exists.
    hub.ClientHandlerInvalidate(kC);
    LogCapture capture;
    const json ping = requestMessage("ping", nullptr);
    const json byUnknown = keyed(ping, unknown, 1);
    send(kA, byUnknown);
    send(kA, keyed(ping, kKeyC, 2));
    send(kA, keyed(ping, "short", 3));
    send(kA, keyed(ping, kKeyA, 4));

    // Waiting for the two replies to request 4 is not enough, because a late reply to a dropped
    // request could still arrive; settle() gives one time to show before the exact comparison.
    ASSERT_TRUE(log.waitForCount(kA, 2));
    settle();
    EXPECT_EQ(log.textsFor(kA), (std::vector<std::string>{progress(4, "{\"status\":\"starting\"}"),
                                                          progress(4, "{\"status\":\"complete\"}")}));
    EXPECT_TRUE(log.textsFor(kC).empty());
    // Only the first 8 characters of the key are logged: "unknownkey-0123456789" appears as
    // "unknownk".
    const std::string refusal =
        "MessageHandler.MessageBuilderRequest: FAILED to validate clientKey=unknownk  json=" + logged(byUnknown);
    EXPECT_TRUE(capture.has("error", refusal)) << capture.text();
    // Each of the three refused requests logs its own refusal.
    EXPECT_EQ(capture.countContaining("FAILED to validate clientKey="), 3u);
}

// Replies follow the key, not the sending connection: the request arrives from one connection with
// another connection's key, and all replies go to the key's owner while the sender gets nothing.
TEST_F(RequestHub, AnotherLiveConnectionsKeyIsAcceptedAndItGetsTheReplies) {
    send(kB, keyed(requestMessage("ping", nullptr), kKeyA, 9));
    ASSERT_TRUE(log.waitForCount(kA, 2));
    settle();
    EXPECT_EQ(log.textsFor(kA), (std::vector<std::string>{progress(9, "{\"status\":\"starting\"}"),
                                                          progress(9, "{\"status\":\"complete\"}")}));
    EXPECT_TRUE(log.textsFor(kB).empty());
}

// An invalid detection type is answered with a "failed" progress carrying the reason, then a final
// "Pipeline Run FAILED". The ping sent right after still gets its starting and complete replies,
// in order, behind those two.
TEST_F(RequestHub, AnInvalidDetectionTypeGetsAFailureAndItsFinalAndRunsNothing) {
    const json invalid = requestMessage("detect.analyze", with(detectParams(), "detectiontypes", {"car", "car]"}));
    send(kA, keyed(invalid, kKeyA, 5));
    send(kA, keyed(requestMessage("ping", nullptr), kKeyA, 6));
    ASSERT_TRUE(log.waitForCount(kA, 4));
    settle();
    const std::string failed = "{\"result\":{\"msg\":\"Invalid detection type\"},\"status\":\"failed\"}";
    const std::string final = "{\"result\":{\"msg\":\"Pipeline Run FAILED\"},\"status\":\"failed\"}";
    EXPECT_EQ(log.textsFor(kA), (std::vector<std::string>{progress(5, failed), progress(5, final),
                                                          progress(6, "{\"status\":\"starting\"}"),
                                                          progress(6, "{\"status\":\"complete\"}")}));
}
