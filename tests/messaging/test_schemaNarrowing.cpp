// Narrowing a schema's root "oneOf" by the member that tells its branches apart.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "server/messaging/schemaNarrowing.h"

namespace {

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    return document;
}

std::string textOf(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

}  // namespace

TEST(SchemaNarrowing, KeepsPerTextTheBranchesThatListIt) {
    const rapidjson::Document root = parse(R"({"required":["id","t"],"oneOf":[
        {"$ref":"#/definitions/a"},
        {"properties":{"t":{"enum":["b","c"]}}},
        {"properties":{"t":{"enum":["c","c"]}}}],
        "definitions":{"a":{"properties":{"t":{"enum":["a","b"]}}}}})");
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
    ASSERT_EQ(narrowed.byText.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.text);
        const rapidjson::Document& document = narrowed.byText.at(e.text);
        EXPECT_EQ(textOf(document["oneOf"]), e.oneOf);
        // Everything else is the root as it was.
        EXPECT_EQ(textOf(document["definitions"]), textOf(root["definitions"]));
        EXPECT_EQ(textOf(document["required"]), textOf(root["required"]));
    }
}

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
    };
    for (const auto& c : cases) {
        const NarrowedSchemas narrowed = narrowRootOneOf(parse(c.schema));
        EXPECT_TRUE(narrowed.key.empty()) << c.name;
        EXPECT_TRUE(narrowed.byText.empty()) << c.name;
    }
}
