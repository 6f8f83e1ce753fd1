// Narrowing a schema's "oneOf" by the member that tells its branches apart.
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "server/messaging/schemaNarrowing.h"

namespace {

// Parse errors are not checked here; only the shipped schema test checks HasParseError.
rapidjson::Document parse(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    return document;
}

// Serializes compactly with member order preserved, so the comparisons below depend on both
// structure and member order.
std::string textOf(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

}  // namespace

// "t" is required at the root and every branch lists its texts in an "enum", reached either inline
// or through one "$ref" into definitions. For each text, a copy of the root is made whose "oneOf"
// keeps, in their original order, only the branches listing that text.
TEST(SchemaNarrowing, KeepsPerTextTheBranchesThatListIt) {
    const rapidjson::Document root = parse(R"({"required":["id","t"],"oneOf":[
        {"$ref":"#/definitions/a"},
        {"properties":{"t":{"enum":["b","c"]}}},
        {"properties":{"t":{"enum":["c","c"]}}}],
        "definitions":{"a":{"properties":{"t":{"enum":["a","b"]}}}}})");
    // The "$ref" branch is kept as the reference itself, not inlined, and the third branch lists
    // "c" twice yet appears only once under "c".
    const NarrowedSchemas narrowed = narrowRootOneOf(root);
    EXPECT_EQ(narrowed.key, "t");
    const struct {
        const char* text;
        std::string oneOf;
    } expected[] = {
        {"a", R"([{"$ref":"#/definitions/a"}])"},
        {"b", R"([{"$ref":"#/definitions/a"},{"properties":{"t":{"enum":["b","c"]}}}])"},
        {"c", R"([{"properties":{"t":{"enum":["b","c"]}}},{"properties":{"t":{"enum":["c","c"]}}}])"},
    };
    // Exactly one document per distinct text: a, b and c.
    ASSERT_EQ(narrowed.byText.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.text);
        // at() throws if a text is missing, which fails the test instead of comparing against
        // nothing.
        const rapidjson::Document& document = narrowed.byText.at(e.text);
        EXPECT_EQ(textOf(document["oneOf"]), e.oneOf);
        // Everything else is the root as it was.
        EXPECT_EQ(textOf(document["definitions"]), textOf(root["definitions"]));
        EXPECT_EQ(textOf(document["required"]), textOf(root["required"]));
    }
}

// Each of these schemas gives an empty key and no documents. A reference is followed one step
// only, so a chain of two is refused. A root that is itself a reference is refused, and so is
// anything referring to "#" or into "#/oneOf", also in percent-escaped form.
TEST(SchemaNarrowing, LeavesSchemasWithoutSuchAMemberAlone) {
    const struct {
        const char* name;
        const char* schema;
    } cases[] = {
        {"no oneOf", R"({"required":["t"],"properties":{"t":{"enum":["a"]}}})"},
        {"member not required", R"({"oneOf":[{"properties":{"t":{"enum":["a"]}}}]})"},
        {"a branch without the enum",
         R"({"required":["t"],"oneOf":[{"properties":{"t":{"enum":["a"]}}},{"properties":{"t":{"type":"string"}}}]})"},
        {"an enum holding a number", R"({"required":["t"],"oneOf":[{"properties":{"t":{"enum":["a",1]}}}]})"},
        {"a reference to nothing", R"({"required":["t"],"oneOf":[{"$ref":"#/definitions/none"}]})"},
        {"a chain of references",
         R"({"required":["t"],"oneOf":[{"$ref":"#/definitions/a"}],"definitions":{"a":{"$ref":"#/definitions/b"},
            "b":{"properties":{"t":{"enum":["a"]}}}}})"},
        {"the root a reference",
         R"({"$ref":"#/definitions/a","required":["t"],"oneOf":[{"properties":{"t":{"enum":["a"]}}}],
            "definitions":{"a":{}}})"},
        // The cut documents would resolve these to other schemas.
        {"a reference to the root",
         R"({"required":["t"],"properties":{"c":{"$ref":"#"}},"oneOf":[{"properties":{"t":{"enum":["a"]}}}]})"},
        {"a reference into the root's oneOf",
         R"({"required":["t"],"properties":{"c":{"$ref":"#/oneOf/0"}},"oneOf":[{"properties":{"t":{"enum":["a"]}}}]})"},
        {"the same, escaped",
         R"({"required":["t"],"properties":{"c":{"$ref":"#/%6FneOf/0"}},"oneOf":[{"properties":{"t":{"enum":["a"]}}}]})"},
    };
    for (const auto& c : cases) {
        const NarrowedSchemas narrowed = narrowRootOneOf(parse(c.schema));
        EXPECT_TRUE(narrowed.key.empty()) << c.name;
        EXPECT_TRUE(narrowed.byText.empty()) << c.name;
    }
}

// The root has one branch, possibly reached by reference, and one of its properties holds a
// schema, also possibly by reference, with a required key and a "oneOf" of enum branches. Each
// output document replaces the root's "oneOf" with that branch inlined, the property inlined too,
// and its inner "oneOf" narrowed to the branches listing the text.
TEST(InnerNarrowing, KeepsPerTextTheInnerBranchesThatListIt) {
    const struct {
        const char* name;
        const char* schema;
        const char* property;
        const char* key;
        std::map<std::string, std::string> oneOfByText;  // the root's "oneOf" of each document
    } cases[] = {
        {"branch and property by reference",
         R"({"oneOf":[{"$ref":"#/definitions/m"}],"definitions":{
             "m":{"properties":{"x":{"type":"object"},"p":{"$ref":"#/definitions/q"}}},
             "q":{"required":["k"],"oneOf":[{"properties":{"k":{"enum":["a","b"]}}},{"properties":{"k":{"enum":["b"]}}}]}}})",
         "p",
         "k",
         {{"a", R"([{"properties":{"x":{"type":"object"},"p":{"required":["k"],"oneOf":[
                  {"properties":{"k":{"enum":["a","b"]}}}]}}}])"},
          {"b", R"([{"properties":{"x":{"type":"object"},"p":{"required":["k"],"oneOf":[
                  {"properties":{"k":{"enum":["a","b"]}}},{"properties":{"k":{"enum":["b"]}}}]}}}])"}}},
        {"inline, the first property that qualifies",
         R"({"required":["t"],"oneOf":[{"properties":{
             "o":{"required":["k"],"oneOf":[{"properties":{"k":{"type":"string"}}}]},
             "p":{"type":"object","required":["j","k"],"oneOf":[{"properties":{"k":{"enum":["a"]}}},{"properties":{"k":{"enum":["c"]}}}]},
             "q":{"required":["k"],"oneOf":[{"properties":{"k":{"enum":["z"]}}}]}}}]})",
         "p",
         "k",
         {{"a", R"([{"properties":{
                  "o":{"required":["k"],"oneOf":[{"properties":{"k":{"type":"string"}}}]},
                  "p":{"type":"object","required":["j","k"],"oneOf":[{"properties":{"k":{"enum":["a"]}}}]},
                  "q":{"required":["k"],"oneOf":[{"properties":{"k":{"enum":["z"]}}}]}}}])"},
          {"c", R"([{"properties":{
                  "o":{"required":["k"],"oneOf":[{"properties":{"k":{"type":"string"}}}]},
                  "p":{"type":"object","required":["j","k"],"oneOf":[{"properties":{"k":{"enum":["c"]}}}]},
                  "q":{"required":["k"],"oneOf":[{"properties":{"k":{"enum":["z"]}}}]}}}])"}}},
    };
    // In the inline case "o" fails because its branch has no enum, and "q" is left untouched after
    // "p": the first qualifying property wins. The key only has to be among "required"; "j" is
    // allowed alongside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const rapidjson::Document schema = parse(c.schema);
        const InnerNarrowing narrowed = narrowInnerOneOf(schema);
        EXPECT_EQ(narrowed.property, c.property);
        EXPECT_EQ(narrowed.key, c.key);
        ASSERT_EQ(narrowed.byText.size(), c.oneOfByText.size());
        for (const auto& [text, oneOf] : c.oneOfByText) {
            SCOPED_TRACE(text);
            const rapidjson::Document& document = narrowed.byText.at(text);
            // The expected text is parsed and reserialized so that its layout does not matter,
            // only structure and order.
            EXPECT_EQ(textOf(document["oneOf"]), textOf(parse(oneOf)));
            // The schemas references name stay as they were.
            rapidjson::Document rest;
            rest.CopyFrom(document, rest.GetAllocator());
            rest.RemoveMember("oneOf");
            rapidjson::Document restOfSchema;
            restOfSchema.CopyFrom(schema, restOfSchema.GetAllocator());
            restOfSchema.RemoveMember("oneOf");
            EXPECT_EQ(textOf(rest), textOf(restOfSchema));
        }
    }
}

// Any of these shapes leaves property, key and byText empty: no root "oneOf", more than one root
// branch, a missing or unqualified inner part, references that are missing or chained, or
// references to the root or into its "oneOf".
TEST(InnerNarrowing, LeavesSchemasWithoutSuchAPropertyAlone) {
    const char* const inner = R"({"required":["k"],"oneOf":[{"properties":{"k":{"enum":["a"]}}}]})";
    // Builds a root with a single "oneOf" branch and the given definitions, empty by default.
    auto withBranch = [](const std::string& branch, const std::string& definitions = "{}") {
        return R"({"oneOf":[)" + branch + R"(],"definitions":)" + definitions + "}";
    };
    const struct {
        const char* name;
        std::string schema;
    } cases[] = {
        {"no root oneOf", std::string(R"({"properties":{"p":)") + inner + "}}"},
        {"two root branches",
         R"({"oneOf":[{"properties":{"p":)" + std::string(inner) + R"(}},{"properties":{"p":)" + inner + "}}]}"},
        {"a branch without properties", withBranch(R"({"required":["p"]})")},
        {"a property without oneOf", withBranch(R"({"properties":{"p":{"required":["k"]}}})")},
        {"an inner branch without the enum",
         withBranch(R"({"properties":{"p":{"required":["k"],"oneOf":[{"properties":{"k":{"type":"string"}}}]}}})")},
        {"the inner member not required",
         withBranch(R"({"properties":{"p":{"oneOf":[{"properties":{"k":{"enum":["a"]}}}]}}})")},
        {"a property referring to nothing", withBranch(R"({"properties":{"p":{"$ref":"#/definitions/none"}}})")},
        {"a property through a chain of references",
         withBranch(R"({"properties":{"p":{"$ref":"#/definitions/a"}}})",
                    std::string(R"({"a":{"$ref":"#/definitions/b"},"b":)") + inner + "}")},
        {"a branch through a chain of references",
         withBranch(R"({"$ref":"#/definitions/a"})",
                    std::string(R"({"a":{"$ref":"#/definitions/b"},"b":{"properties":{"p":)") + inner + "}}}")},
        {"a reference to the root", withBranch(std::string(R"({"properties":{"c":{"$ref":"#"},"p":)") + inner + "}}")},
        {"a reference into the root's oneOf",
         withBranch(std::string(R"({"properties":{"c":{"$ref":"#/oneOf/0/properties/p"},"p":)") + inner + "}}")},
    };
    for (const auto& c : cases) {
        const InnerNarrowing narrowed = narrowInnerOneOf(parse(c.schema));
        EXPECT_TRUE(narrowed.property.empty()) << c.name;
        EXPECT_TRUE(narrowed.key.empty()) << c.name;
        EXPECT_TRUE(narrowed.byText.empty()) << c.name;
    }
}

// What the shipped schema's messages are told apart by, at both levels.
TEST(InnerNarrowing, ShippedSchemaIsNarrowedInsideClientRequestAndProgress) {
    // VEXA_SOURCE_DIR has to be defined for the build, and the whole schema file is read into one
    // string.
    std::ifstream in(VEXA_SOURCE_DIR "/config/jsonSchema.txt");
    const rapidjson::Document schema = parse(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_FALSE(schema.HasParseError());
    // The shipped schema is first split by "msgtype", then each piece is narrowed again inside its
    // own property.
    const NarrowedSchemas narrowed = narrowRootOneOf(schema);
    EXPECT_EQ(narrowed.key, "msgtype");
    using Texts = std::set<std::string>;
    // client and request are told apart inside by "requesttype", and progress by "status"; frame,
    // object and framebatch have no inner narrowing, so they yield empty results.
    const struct {
        const char* msgtype;
        const char* property;
        const char* key;
        Texts texts;
    } expected[] = {
        {"client", "client", "requesttype", {"connect", "reconnect", "queryrequests", "querycapabilities"}},
        {"request",
         "request",
         "requesttype",
         {"ping", "cancel", "reco.addFaces", "reco.faceReco", "track.objectClassification", "detect.analyze"}},
        {"progress", "progress", "status", {"starting", "complete", "running", "failed", "outputwritten"}},
        {"frame", "", "", {}},
        {"object", "", "", {}},
        {"framebatch", "", "", {}},
    };
    // Exactly six msgtype documents; a seventh message type in the schema would fail here until it
    // is listed.
    ASSERT_EQ(narrowed.byText.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.msgtype);
        const InnerNarrowing inner = narrowInnerOneOf(narrowed.byText.at(e.msgtype));
        EXPECT_EQ(inner.property, e.property);
        EXPECT_EQ(inner.key, e.key);
        Texts texts;
        // The texts are collected into a set so that the comparison ignores the order of byText.
        for (const auto& entry : inner.byText) texts.insert(entry.first);
        EXPECT_EQ(texts, e.texts);
    }
}
