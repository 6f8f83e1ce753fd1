// The shipped config/jsonSchema.txt against every message the server reads or writes and the malformed ones.
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo/log/log.hpp"
#include "server/messaging/JSONSchemaValidator.h"
#include "tests/messaging/deployedSchema.h"

namespace {

// Chooses how asChecked serialises a case: in for what a client sends to the server, out for what
// the server writes, which also carries the trailing line feed.
enum class Way { in, out };

// One named JSON text shared by the Accepted and Refused tables; caseName turns the name into the
// gtest case name, so names must stay distinct within a table once non-alphanumerics become
// underscores.
struct MessageCase {
    const char* name;
    Way way;
    // Raw source text, possibly spread over several lines and holding the placeholder KEY.
    // asChecked parses it with exceptions on, so every case, refused ones included, must be
    // well-formed JSON.
    const char* json;
};

// 32 lowercase hex digits put wherever a case says KEY; having no capitals, it can never bring
// back the placeholder withKey searches for.
const char* const kKey = "0123456789abcdef0123456789abcdef";

// As the server checks them: incoming re-serialised compactly, outgoing
// compact with the line feed that goes on the wire.
std::string asChecked(const MessageCase& c) {
    // Parsing and dumping removes the whitespace and line breaks of the raw literals, and
    // nlohmann::json's default object type is a std::map, so keys come out in alphabetical order
    // whatever order the case wrote them in.
    std::string text = nlohmann::json::parse(c.json).dump();
    // The outgoing check feeds the schema the exact line written to the wire, so the validator
    // must take a text that ends in a line feed.
    if (c.way == Way::out) text += "\n";
    return text;
}

// Replaces every KEY with kKey, searching again from the start after each swap; for example
// "clientkey":"KEY" becomes "clientkey" followed by the 32 digits.
std::string withKey(std::string text) {
    // The loop ends because kKey contains no KEY; a replacement that did would make the search
    // find it forever.
    for (size_t at = text.find("KEY"); at != std::string::npos; at = text.find("KEY")) text.replace(at, 3, kKey);
    return text;
}

// Holds one validator for all parameterised cases, loaded in SetUpTestSuite and released in
// TearDownTestSuite. Accepted and Refused inherit these static hooks, so gtest runs them around
// each of the two suites, and both suites share the same static members.
class DeployedSchema : public ::testing::TestWithParam<MessageCase> {
protected:
    static void SetUpTestSuite() {
        // A null result marks a failed load; the schema file is read once per suite rather than
        // once per case.
        validator = loadDeployedSchema();
        // The outcome is kept apart from the pointer so that SetUp can fail each case with a
        // readable message instead of letting a test body dereference null.
        loaded = validator != nullptr;
    }
    // Releasing the validator here means the next suite's SetUpTestSuite loads a fresh one, and
    // none is left alive during static destruction.
    static void TearDownTestSuite() { validator.reset(); }

    void SetUp() override {
        // An ASSERT in SetUp stops the case before its body runs, so the body may use validator
        // without checking it.
        ASSERT_TRUE(loaded) << "config/jsonSchema.txt did not load";
        // Raises the log threshold to error so the many cases do not fill the output with
        // lower-level lines.
        kvo::log::setLevel(kvo::log::error);
    }

    // Shared by every case of the suite currently running; only SetUpTestSuite and
    // TearDownTestSuite change it.
    static std::unique_ptr<JSONSchemaValidator> validator;
    // Set together with validator; SetUp reads this flag rather than the pointer.
    static bool loaded;
};

// Static data members declared in the class need one out-of-class definition; the pointer starts
// empty.
std::unique_ptr<JSONSchemaValidator> DeployedSchema::validator;
// Starts false, so a case that runs without a successful load fails in SetUp.
bool DeployedSchema::loaded = false;

// gtest takes only letters, digits and underscores in parameter names, so "reconnect with short
// key" becomes reconnect_with_short_key.
std::string caseName(const ::testing::TestParamInfo<MessageCase>& info) {
    std::string name = info.param.name;
    // The cast to unsigned char avoids passing a negative char to isalnum, which is undefined for
    // values other than EOF.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The two empty subclasses give the accepted and refused tables their own test suites over the
// same fixture.
class Accepted : public DeployedSchema {};
class Refused : public DeployedSchema {};

// Each message is checked as a text and as the parsed value the hub holds.
TEST_P(Accepted, Message) {
    // KEY is swapped only after serialising, so kKey lands inside text that is already compact.
    const std::string text = withKey(asChecked(GetParam()));
    // Each accepted message must pass twice: once as text and once as the parsed value, which is
    // rebuilt from the same substituted text.
    EXPECT_TRUE(validator->Validate(text)) << text;
    // Parsing here throws on bad text, which is acceptable because an accepted case is always
    // well-formed.
    EXPECT_TRUE(validator->ValidateValue(nlohmann::json::parse(text))) << text;
}

TEST_P(Refused, Message) {
    const std::string text = withKey(asChecked(GetParam()));
    // The refusal on text is required for every refused case.
    EXPECT_FALSE(validator->Validate(text)) << text;
    // A null callback and allow_exceptions set to false return a discarded value instead of
    // throwing, so a text the parser rejects skips the value check rather than aborting the case.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    // The value check runs only on text that parsed; both paths must refuse.
    if (!value.is_discarded()) {
        EXPECT_FALSE(validator->ValidateValue(value)) << text;
    }
}

// Messages the schema must take, grouped by family. Edges include requestid at INT32_MIN and
// INT32_MAX, a batchsize of INT32_MAX, a key shorter than 32 characters, an empty params object,
// empty lists, null scores and null requests, and a subscribe list on a face job. Outgoing texts
// are written with their keys in alphabetical order, the order dump produces.
const MessageCase kAccepted[] = {
    // client messages
    {"connect", Way::in, R"({"msgtype":"client","requestid":1,"client":{"requesttype":"connect"}})"},
    {"connect with empty params", Way::in,
     R"({"msgtype":"client","requestid":1,"client":{"requesttype":"connect","params":{}}})"},
    {"reconnect", Way::in,
     R"({"msgtype":"client","requestid":2,"client":{"requesttype":"reconnect","params":{"clientkey":"KEY"}}})"},
    {"reconnect with short key", Way::in,
     R"({"msgtype":"client","requestid":2,"client":{"requesttype":"reconnect","params":{"clientkey":"abc"}}})"},
    {"queryrequests", Way::in,
     R"({"msgtype":"client","requestid":3,"client":{"requesttype":"queryrequests","params":{"clientkey":"KEY"}}})"},
    {"querycapabilities", Way::in,
     R"({"msgtype":"client","requestid":4,"client":{"requesttype":"querycapabilities","params":{"clientkey":"KEY"}}})"},
    // request messages
    {"ping", Way::in, R"({"msgtype":"request","requestid":5,"request":{"requesttype":"ping","clientkey":"KEY"}})"},
    {"ping lowest id", Way::in,
     R"({"msgtype":"request","requestid":-2147483648,"request":{"requesttype":"ping","clientkey":"KEY"}})"},
    {"ping highest id", Way::in,
     R"({"msgtype":"request","requestid":2147483647,"request":{"requesttype":"ping","clientkey":"KEY"}})"},
    {"cancel all", Way::in,
     R"({"msgtype":"request","requestid":6,"request":{"requesttype":"cancel","clientkey":"KEY","params":{"requestid":-1}}})"},
    {"cancel one", Way::in,
     R"({"msgtype":"request","requestid":7,"request":{"requesttype":"cancel","clientkey":"KEY","params":{"requestid":5}}})"},
    {"reco addFaces", Way::in,
     R"({"msgtype":"request","requestid":8,"request":{"requesttype":"reco.addFaces","clientkey":"KEY",
        "params":{"groupid":"staff","objectid":7,"dbfaces":"/data/faces.db","imagespath":"/data/in","filelist":"a.jpg,b.jpg"}}})"},
    {"reco faceReco", Way::in,
     R"({"msgtype":"request","requestid":9,"request":{"requesttype":"reco.faceReco","clientkey":"KEY",
        "params":{"groupid":"staff","dbfaces":"/data/faces.db","imagepath":"/data/in/x.jpg"}}})"},
    {"reco faceReco with ignored subscribe", Way::in,
     R"({"msgtype":"request","requestid":9,"request":{"requesttype":"reco.faceReco","clientkey":"KEY",
        "params":{"groupid":"g","dbfaces":"d","imagepath":"i"},"subscribe":[{"msgtype":"frame","batchsize":3}]}})"},
    {"track minimal", Way::in,
     R"({"msgtype":"request","requestid":10,"request":{"requesttype":"track.objectClassification","clientkey":"KEY",
        "params":{"detectiontypes":["car","person"],"videopath":"/v.mp4","outputthumbspath":"/out"}}})"},
    {"track full", Way::in,
     R"({"msgtype":"request","requestid":11,"request":{"requesttype":"track.objectClassification","clientkey":"KEY",
        "params":{"detectiontypes":[],"videopath":"/v.mp4","outputthumbspath":"/out","writefinaloutput":"yes","sizethreshold":250},
        "subscribe":[{"msgtype":"frame","batchsize":10},{"msgtype":"object","batchsize":1},{"msgtype":"progress","batchsize":0}]}})"},
    {"detect analyze minimal", Way::in,
     R"({"msgtype":"request","requestid":12,"request":{"requesttype":"detect.analyze","clientkey":"KEY",
        "params":{"detectiontypes":["car"],"videopath":"/v.mp4","videotype":"file","outputthumbspath":""}}})"},
    {"detect analyze full", Way::in,
     R"({"msgtype":"request","requestid":13,"request":{"requesttype":"detect.analyze","clientkey":"KEY",
        "params":{"detectiontypes":["car","licenseplate","person","face"],"videopath":"rtsp://cam/1","videotype":"stream",
                  "outputthumbspath":"/out","sizethreshold":100.5,"targetrate":5},
        "subscribe":[{"msgtype":"frame","batchsize":2147483647}]}})"},
    {"detect analyze empty subscribe", Way::in,
     R"({"msgtype":"request","requestid":14,"request":{"requesttype":"detect.analyze","clientkey":"KEY",
        "params":{"detectiontypes":["car"],"videopath":"/v.mp4","videotype":"image","outputthumbspath":"/out"},"subscribe":[]}})"},

    // worker progress
    {"parse failure reply", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"msg":"message parsing failed"},"status":"failed"},"requestid":-1})"},
    {"starting", Way::out, R"({"msgtype":"progress","progress":{"status":"starting"},"requestid":5})"},
    {"complete", Way::out, R"({"msgtype":"progress","progress":{"status":"complete"},"requestid":5})"},
    {"pipeline run failed", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"msg":"Pipeline Run FAILED"},"status":"failed"},"requestid":5})"},
    {"pipeline start failed", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"msg":"Pipeline Start FAILED"},"status":"failed"},"requestid":5})"},
    {"running", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"framenumber":20},"status":"running"},"requestid":12})"},
    {"outputwritten", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"outputpath":"/out/VexaTemp.txt"},"status":"outputwritten"},"requestid":11})"},
    {"face identification", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"faces":[{"id":3,"score":0.8500000238418579},{"id":4,"score":null}]},"status":"complete"},"requestid":9})"},
    {"face identification id without score", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"faces":[{"id":3}]},"status":"complete"},"requestid":9})"},
    {"face identification no face", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"faces":[]},"status":"complete"},"requestid":9})"},
    // client replies
    {"connect reply", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"clientkey":"KEY"},"status":"complete"},"requestid":1})"},
    {"client failure reply", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"msg":"No matching client key to reconnect"},"status":"failed"},"requestid":2})"},
    {"queryrequests reply", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"clientkey":"KEY","requests":[{"requestid":1},{"requestid":3}]},"status":"complete"},"requestid":3})"},
    {"queryrequests reply shortened", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"clientkey":"KEY","requests":[{"requestid":9}],"requestsomitted":8},"status":"complete"},"requestid":9})"},
    {"queryrequests reply none", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"clientkey":"KEY","requests":null},"status":"complete"},"requestid":3})"},
    {"querycapabilities reply", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"apiversion":"2","pipelinecapacity":2,"vexaversion":"2.2002.22"},"status":"complete"},"requestid":4})"},

    // frames
    {"frame", Way::out,
     R"({"frame":{"objects":[{"box":"[10.000000,20.500000,30.000000,40.250000]","objectid":"KEY"}],"timestamp":33333},"msgtype":"frame","requestid":12})"},
    {"frame without detections", Way::out, R"({"frame":{"timestamp":0},"msgtype":"frame","requestid":12})"},
    {"frame with untracked detections", Way::out,
     R"({"frame":{"objects":[],"timestamp":-33333},"msgtype":"frame","requestid":12})"},
    {"framebatch", Way::out,
     R"({"framebatch":[{"objects":[{"box":"[0.000000,0.000000,1.000000,1.000000]","objectid":"KEY"}],"timestamp":0},{"timestamp":33333}],"msgtype":"framebatch","requestid":12})"},

    // objects of the detect-and-analyse job
    {"plate object", Way::out,
     R"({"msgtype":"object","object":{"attributes":{"region":"us","regionscore":0.9,"string":"ABC123","stringscore":0.7},
        "bestframetimestamp":66666,"boxatbestframe":"[1.000000,2.000000,3.000000,4.000000]","detectionscore":0.95,
        "firstframetimestamp":0,"lastframetimestamp":99999,"links":["KEY"],"objectid":"KEY","objecttype":"licenseplate"},"requestid":12})"},
    {"vehicle object", Way::out,
     R"({"msgtype":"object","object":{"attributes":{"color":"red","colorscore":0.6,"make":"acme","makescore":0.5,"model":"z","modelscore":0.5},
        "bestframetimestamp":0,"boxatbestframe":"[1.000000,2.000000,3.000000,4.000000]","detectionscore":0.8,
        "firstframetimestamp":0,"lastframetimestamp":0,"objectid":"KEY","objecttype":"car"},"requestid":12})"},
    {"person object null scores", Way::out,
     R"({"msgtype":"object","object":{"bestframetimestamp":0,"boxatbestframe":"[-1.500000,2.000000,3.250000,4.000000]",
        "detectionscore":null,"firstframetimestamp":0,"lastframetimestamp":0,"objectid":"KEY","objecttype":"person"},"requestid":12})"},
    {"vehicle object null attribute scores", Way::out,
     R"({"msgtype":"object","object":{"attributes":{"color":"red","colorscore":null,"make":"a","makescore":null,"model":"b","modelscore":null},
        "bestframetimestamp":0,"boxatbestframe":"[0.000000,0.000000,0.000000,0.000000]","detectionscore":0.5,
        "firstframetimestamp":0,"lastframetimestamp":0,"objectid":"KEY","objecttype":"bus"},"requestid":12})"},
    // objects of the track-and-classify job
    {"tracked face object", Way::out,
     R"({"msgtype":"object","object":{"attributes":{"age":34.7,"agescore":0.5,"gender":"female","genderscore":0.9,"score":-0.1},
        "bestframetimestamp":0,"detectionscore":0.0,"firstframetimestamp":0,"lastframetimestamp":100,"objectid":"KEY","objecttype":"face"},"requestid":10})"},
    {"tracked face object null age", Way::out,
     R"({"msgtype":"object","object":{"attributes":{"age":null,"agescore":null,"score":null},
        "bestframetimestamp":0,"detectionscore":0.3,"firstframetimestamp":0,"lastframetimestamp":0,"objectid":"KEY","objecttype":"face"},"requestid":10})"},
    {"tracked bus object", Way::out, R"({"msgtype":"object","object":{"bestframetimestamp":0,"detectionscore":0.4,
        "firstframetimestamp":0,"lastframetimestamp":0,"objectid":"KEY","objecttype":"bus"},"requestid":10})"},
};

// Each case breaks one rule of an otherwise accepted shape: a member missing or of the wrong type,
// a requestid one past either int32 limit or fractional, an unknown or differently cased enum
// value, an extra envelope member, a body under the wrong key, an empty framebatch, or a
// framebatch sent with msgtype frame.
const MessageCase kRefused[] = {
    // envelope
    {"no msgtype", Way::in, R"({"requestid":1,"client":{"requesttype":"connect"}})"},
    {"no requestid", Way::in, R"({"msgtype":"client","client":{"requesttype":"connect"}})"},
    {"requestid text", Way::in, R"({"msgtype":"client","requestid":"1","client":{"requesttype":"connect"}})"},
    {"requestid fraction", Way::in, R"({"msgtype":"client","requestid":1.5,"client":{"requesttype":"connect"}})"},
    {"requestid above int32", Way::in,
     R"({"msgtype":"client","requestid":2147483648,"client":{"requesttype":"connect"}})"},
    {"requestid below int32", Way::in,
     R"({"msgtype":"client","requestid":-2147483649,"client":{"requesttype":"connect"}})"},
    {"msgtype number", Way::in, R"({"msgtype":5,"requestid":1,"client":{"requesttype":"connect"}})"},
    {"msgtype unknown", Way::in, R"({"msgtype":"hello","requestid":1,"hello":{}})"},
    {"msgtype other case", Way::in, R"({"msgtype":"Client","requestid":1,"client":{"requesttype":"connect"}})"},
    {"not an object", Way::in, R"([{"msgtype":"client","requestid":1}])"},
    // client messages
    {"client without body", Way::in, R"({"msgtype":"client","requestid":1})"},
    {"client without requesttype", Way::in, R"({"msgtype":"client","requestid":1,"client":{}})"},
    {"client unknown requesttype", Way::in,
     R"({"msgtype":"client","requestid":1,"client":{"requesttype":"disconnect"}})"},
    {"reconnect without params", Way::in, R"({"msgtype":"client","requestid":2,"client":{"requesttype":"reconnect"}})"},
    {"queryrequests without key", Way::in,
     R"({"msgtype":"client","requestid":3,"client":{"requesttype":"queryrequests","params":{}}})"},
    {"querycapabilities key number", Way::in,
     R"({"msgtype":"client","requestid":4,"client":{"requesttype":"querycapabilities","params":{"clientkey":42}}})"},
    // request messages
    {"request without body", Way::in, R"({"msgtype":"request","requestid":5})"},
    {"request without clientkey", Way::in, R"({"msgtype":"request","requestid":5,"request":{"requesttype":"ping"}})"},
    {"request unknown requesttype", Way::in,
     R"({"msgtype":"request","requestid":5,"request":{"requesttype":"reboot","clientkey":"KEY"}})"},
    {"request not an object", Way::in, R"({"msgtype":"request","requestid":5,"request":"ping"})"},
    {"requesttype number", Way::in,
     R"({"msgtype":"request","requestid":5,"request":{"requesttype":1,"clientkey":"KEY"}})"},
    {"ping under another msgtype", Way::in,
     R"({"msgtype":"client","requestid":5,"request":{"requesttype":"ping","clientkey":"KEY"}})"},
    {"cancel without target", Way::in,
     R"({"msgtype":"request","requestid":6,"request":{"requesttype":"cancel","clientkey":"KEY","params":{}}})"},
    {"cancel target text", Way::in,
     R"({"msgtype":"request","requestid":6,"request":{"requesttype":"cancel","clientkey":"KEY","params":{"requestid":"-1"}}})"},
    {"addFaces objectid text", Way::in,
     R"({"msgtype":"request","requestid":8,"request":{"requesttype":"reco.addFaces","clientkey":"KEY",
        "params":{"groupid":"g","objectid":"7","dbfaces":"d","imagespath":"i","filelist":"a.jpg"}}})"},
    {"addFaces without filelist", Way::in,
     R"({"msgtype":"request","requestid":8,"request":{"requesttype":"reco.addFaces","clientkey":"KEY",
        "params":{"groupid":"g","objectid":7,"dbfaces":"d","imagespath":"i"}}})"},
    {"faceReco without imagepath", Way::in,
     R"({"msgtype":"request","requestid":9,"request":{"requesttype":"reco.faceReco","clientkey":"KEY",
        "params":{"groupid":"g","dbfaces":"d"}}})"},
    {"track detectiontypes text", Way::in,
     R"({"msgtype":"request","requestid":10,"request":{"requesttype":"track.objectClassification","clientkey":"KEY",
        "params":{"detectiontypes":"car","videopath":"/v.mp4","outputthumbspath":"/out"}}})"},
    {"track sizethreshold text", Way::in,
     R"({"msgtype":"request","requestid":10,"request":{"requesttype":"track.objectClassification","clientkey":"KEY",
        "params":{"detectiontypes":["car"],"videopath":"/v.mp4","outputthumbspath":"/out","sizethreshold":"250"}}})"},
    {"detect analyze without videotype", Way::in,
     R"({"msgtype":"request","requestid":12,"request":{"requesttype":"detect.analyze","clientkey":"KEY",
        "params":{"detectiontypes":["car"],"videopath":"/v.mp4","outputthumbspath":"/out"}}})"},
    {"subscribe negative batchsize", Way::in,
     R"({"msgtype":"request","requestid":13,"request":{"requesttype":"detect.analyze","clientkey":"KEY",
        "params":{"detectiontypes":["car"],"videopath":"/v.mp4","videotype":"file","outputthumbspath":"/out"},
        "subscribe":[{"msgtype":"frame","batchsize":-1}]}})"},
    {"subscribe batchsize text", Way::in,
     R"({"msgtype":"request","requestid":13,"request":{"requesttype":"detect.analyze","clientkey":"KEY",
        "params":{"detectiontypes":["car"],"videopath":"/v.mp4","videotype":"file","outputthumbspath":"/out"},
        "subscribe":[{"msgtype":"frame","batchsize":"10"}]}})"},
    {"subscribe without batchsize", Way::in,
     R"({"msgtype":"request","requestid":13,"request":{"requesttype":"track.objectClassification","clientkey":"KEY",
        "params":{"detectiontypes":["car"],"videopath":"/v.mp4","outputthumbspath":"/out"},"subscribe":[{"msgtype":"frame"}]}})"},

    // outgoing
    {"progress without status", Way::out, R"({"msgtype":"progress","progress":{},"requestid":5})"},
    {"progress unknown status", Way::out, R"({"msgtype":"progress","progress":{"status":"done"},"requestid":5})"},
    {"progress status number", Way::out, R"({"msgtype":"progress","progress":{"status":1},"requestid":5})"},
    {"progress not an object", Way::out, R"({"msgtype":"progress","progress":"starting","requestid":5})"},
    {"progress under another key", Way::out, R"({"frame":{"status":"complete"},"msgtype":"progress","requestid":5})"},
    {"envelope extra member", Way::out,
     R"({"msgtype":"progress","progress":{"status":"complete"},"requestid":5,"clientkey":"KEY"})"},
    {"failed without result", Way::out, R"({"msgtype":"progress","progress":{"status":"failed"},"requestid":5})"},
    {"failed msg number", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"msg":1},"status":"failed"},"requestid":5})"},
    {"running without framenumber", Way::out,
     R"({"msgtype":"progress","progress":{"result":{},"status":"running"},"requestid":5})"},
    {"outputwritten without path", Way::out,
     R"({"msgtype":"progress","progress":{"status":"outputwritten"},"requestid":5})"},
    {"requests not a list", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"clientkey":"KEY","requests":{}},"status":"complete"},"requestid":3})"},
    {"face score text", Way::out,
     R"({"msgtype":"progress","progress":{"result":{"faces":[{"id":3,"score":"0.5"}]},"status":"complete"},"requestid":9})"},
    {"frame without timestamp", Way::out, R"({"frame":{"objects":[]},"msgtype":"frame","requestid":12})"},
    {"frame timestamp fraction", Way::out, R"({"frame":{"timestamp":0.5},"msgtype":"frame","requestid":12})"},
    {"frame object without box", Way::out,
     R"({"frame":{"objects":[{"objectid":"KEY"}],"timestamp":0},"msgtype":"frame","requestid":12})"},
    {"object without objectid", Way::out, R"({"msgtype":"object","object":{"bestframetimestamp":0,"detectionscore":0.4,
        "firstframetimestamp":0,"lastframetimestamp":0,"objecttype":"bus"},"requestid":10})"},
    {"object score text", Way::out, R"({"msgtype":"object","object":{"bestframetimestamp":0,"detectionscore":"0.4",
        "firstframetimestamp":0,"lastframetimestamp":0,"objectid":"KEY","objecttype":"bus"},"requestid":10})"},
    {"empty framebatch", Way::out, R"({"framebatch":[],"msgtype":"framebatch","requestid":12})"},
    {"framebatch of bad frame", Way::out,
     R"({"framebatch":[{"timestamp":0},{"objects":[]}],"msgtype":"framebatch","requestid":12})"},
    {"framebatch typed frame", Way::out, R"({"framebatch":[{"timestamp":0}],"msgtype":"frame","requestid":12})"},
};

// Instantiates each table under the prefix DeployedSchema with one case per entry, named through
// caseName.
INSTANTIATE_TEST_SUITE_P(DeployedSchema, Accepted, ::testing::ValuesIn(kAccepted), caseName);
INSTANTIATE_TEST_SUITE_P(DeployedSchema, Refused, ::testing::ValuesIn(kRefused), caseName);

// Checks the exact reply bytes with their line feed rather than going through asChecked, and loads
// the schema through Init and the root variable instead of loadDeployedSchema.
TEST(DeployedSchemaFile, ParseFailureReplyIsAcceptedByteForByte) {
    // The hub writes this reply without checking it; it must still be a valid message.
    const std::string reply =
        "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":\"message parsing "
        "failed\"},\"status\":\"failed\"},"
        "\"requestid\":-1}\n";
    // 111 is the byte count of this text including its line feed, so any edit to the literal fails
    // here before validation begins.
    ASSERT_EQ(reply.size(), 111u);
    // The overwrite flag of 1 replaces any existing value; VEXA_SOURCE_DIR must expand to a string
    // literal, since it is joined with "/config" at compile time.
    setenv("VEXA_SERVER_ROOT", VEXA_SOURCE_DIR "/config", 1);
    JSONSchemaValidator validator;
    // Init is where the variable is read, so it has to run between setenv and unsetenv.
    const bool ok = validator.Init();
    // The variable is cleared before the assert, so a failed Init does not leave it set for the
    // tests that follow.
    unsetenv("VEXA_SERVER_ROOT");
    ASSERT_TRUE(ok);
    // The raw text, not a re-serialised copy, must pass.
    EXPECT_TRUE(validator.Validate(reply));
}

}  // namespace
