// The schema check: loading the schema file, verdicts, logging and concurrent use.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/schema.h>

#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/JSONSchemaValidator.h"
#include "server/messaging/jsonText.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// One required integer member "a". Its exact byte length is checked against Init's size line.
const char* const kSmallSchema = R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})";

// Each test gets its own server root and its own log capture.
class SchemaValidatorTest : public ::testing::Test {
protected:
    // The directory is unique per process, suite and test, and is cleared first in case an earlier
    // run left it behind. Init reads its schema from the directory VEXA_SERVER_ROOT names, so a
    // test writes jsonSchema.txt there before calling Init.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              ("vexa_schema_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("VEXA_SERVER_ROOT", dir.c_str(), 1);
    }

    // The variable is unset before the directory is removed, so no later code reads a root that no
    // longer exists.
    void TearDown() override {
        unsetenv("VEXA_SERVER_ROOT");
        fs::remove_all(dir);
    }

    // Binary mode keeps bytes as given, so the size lines count exactly what was written; for
    // example, "\n" stays one byte.
    void writeFile(const std::string& name, const std::string& content) {
        std::ofstream out(dir / name, std::ios::binary);
        out << content;
    }

    // This builds the path Init is expected to log: the root, "/", then the name. The default name
    // is the file read when no configuration names another.
    std::string schemaPath(const std::string& name = "jsonSchema.txt") const { return dir.string() + "/" + name; }

    vexa::test::LogCapture log;
    fs::path dir;
};

TEST_F(SchemaValidatorTest, InitLoadsTheSchemaFileFromTheServerRoot) {
    writeFile("jsonSchema.txt", kSmallSchema);
    JSONSchemaValidator validator;
    ASSERT_TRUE(validator.Init());
    EXPECT_TRUE(log.hasLineEndingWith("JSONSchemaValidator::Init: pathSchemaFile=" + schemaPath()));
    EXPECT_TRUE(log.hasLineEndingWith("JSONSchemaValidator::Init: schemaStringContent.size=" +
                                      std::to_string(std::string(kSmallSchema).size())));
    EXPECT_TRUE(validator.Validate(R"({"a":1})"));
    EXPECT_FALSE(validator.Validate(R"({"a":"1"})"));
}

// An empty content means no file is written at all. sizeLine and errorLine are the endings
// expected on Init's log lines.
struct BadSchemaCase {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    const char* sizeLine;
    const char* errorLine;
};

// A missing file reads like zero bytes. "blanks only" is 4 bytes that are all skipped, so the
// empty document is reported at offset 4. "two values" is "{}\n{}\n": the first value and its
// newline are accepted, and the second value is reported at offset 3.
TEST_F(SchemaValidatorTest, InitRefusesSchemaFilesThatAreNotOneJsonValue) {
    const BadSchemaCase cases[] = {
        {"zero bytes", std::string(), "schemaStringContent.size=0",
         "JSONSchemaValidator::Init:    offset=0  error=The document is empty."},
        {"missing file", std::nullopt, "schemaStringContent.size=0",
         "JSONSchemaValidator::Init:    offset=0  error=The document is empty."},
        {"blanks only", std::string(" \n\t\n"), "schemaStringContent.size=4",
         "JSONSchemaValidator::Init:    offset=4  error=The document is empty."},
        {"two values", std::string("{}\n{}\n"), "schemaStringContent.size=6",
         "JSONSchemaValidator::Init:    offset=3  error=The document root must not be followed by other values."},
        {"comment line", std::string("// message schema\n{}\n"), "schemaStringContent.size=21",
         "JSONSchemaValidator::Init:    offset=0  error=Invalid value."},
        {"truncated", std::string("{\"type\":"), "schemaStringContent.size=8",
         "JSONSchemaValidator::Init:    offset=8  error=Invalid value."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first stops the missing-file case from finding a previous case's file.
        // Clearing the log keeps only this case's lines.
        fs::remove(dir / "jsonSchema.txt");
        if (c.content) writeFile("jsonSchema.txt", *c.content);
        log.clear();

        JSONSchemaValidator validator;
        EXPECT_FALSE(validator.Init());
        EXPECT_TRUE(log.hasLineEndingWith(std::string("JSONSchemaValidator::Init: ") + c.sizeLine));
        EXPECT_TRUE(log.hasLineEndingWith(
            "JSONSchemaValidator::Init: rapidjson::Document.Parse FAILED for pathSchemaFile=" + schemaPath()));
        EXPECT_TRUE(log.hasLineEndingWith(c.errorLine));
        // A validator without schema refuses everything instead of crashing.
        EXPECT_FALSE(validator.Validate("{}"));
    }
}

// JsonSchemaFile names a file relative to the server root. The configuration is global, so it is
// reset right after Init and before any ASSERT can end the test early, which leaves later tests on
// defaults.
TEST_F(SchemaValidatorTest, InitReadsTheFileNamedByTheConfiguration) {
    writeFile("custom.json", kSmallSchema);
    writeFile("test.cfg", "JsonSchemaFile:custom.json\n");
    VexaConfig::Create((dir / "test.cfg").string());
    JSONSchemaValidator validator;
    const bool ok = validator.Init();
    // Back to all defaults: no configuration file exists at these places.
    VexaConfig::Create((dir / "absent.cfg").string());

    ASSERT_TRUE(ok);
    EXPECT_TRUE(log.hasLineEndingWith("JSONSchemaValidator::Init: pathSchemaFile=" + schemaPath("custom.json")));
    EXPECT_TRUE(validator.Validate(R"({"a":1})"));
}

// The ASSERT in SetUp stops each test here if the small schema fails to load.
class SmallSchemaTest : public SchemaValidatorTest {
protected:
    void SetUp() override {
        SchemaValidatorTest::SetUp();
        writeFile("jsonSchema.txt", kSmallSchema);
        ASSERT_TRUE(validator.Init());
    }
    JSONSchemaValidator validator;
};

// Each text is compared with its own bare verdict, for both an accepted and a refused text. The
// two lines after the loop then pin the absolute verdicts.
TEST_F(SmallSchemaTest, TrailingWhiteSpaceDoesNotChangeTheResult) {
    for (const std::string& text : {std::string(R"({"a":1})"), std::string(R"({"b":1})")}) {
        SCOPED_TRACE(text);
        const bool bare = validator.Validate(text);
        EXPECT_EQ(validator.Validate(text + "\n"), bare);
        EXPECT_EQ(validator.Validate(text + "\r\n \t"), bare);
        EXPECT_EQ(validator.Validate(" " + text), bare);
    }
    EXPECT_TRUE(validator.Validate("{\"a\":1}\n"));
    EXPECT_FALSE(validator.Validate("{\"b\":1}\n"));
}

struct RefusedTextCase {
    const char* name;
    std::string text;
    const char* errorLine;
};

// Every refusal writes exactly two lines: the text, then the offset and reason. A schema mismatch
// is reported as a stopped parse at the offset where validation halted the reader. The NUL case
// builds a 12-byte string by count, so the NUL and what follows stay in the text. Offset 7 is the
// NUL, just past the 7-byte value.
TEST_F(SmallSchemaTest, RefusedTextsLogTheTextAndTheReason) {
    const RefusedTextCase cases[] = {
        {"not json", R"({"a":1)",
         "JSONSchemaValidator::Validate:    offset=6  error=Missing a comma or '}' after an object member."},
        {"empty", "", "JSONSchemaValidator::Validate:    offset=0  error=The document is empty."},
        {"two values", "{\"a\":1}\n{\"a\":2}",
         "JSONSchemaValidator::Validate:    offset=8  error=The document root must not be followed by other values."},
        {"wrong type", R"({"a":"x"})",
         "JSONSchemaValidator::Validate:    offset=8  error=Terminate parsing due to Handler error."},
        {"missing member", R"({"b":1})",
         "JSONSchemaValidator::Validate:    offset=6  error=Terminate parsing due to Handler error."},
        {"not an object", R"([1])",
         "JSONSchemaValidator::Validate:    offset=0  error=Terminate parsing due to Handler error."},
        // The reader stops at a NUL byte; what follows it must still count.
        {"value, NUL, more", std::string("{\"a\":1}\0{\"b\"", 12),
         "JSONSchemaValidator::Validate:    offset=7  error=The document root must not be followed by other values."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_FALSE(validator.Validate(c.text));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].text.find("JSONSchemaValidator::Validate: rapidjson::Reader.Parse FAILED for jsonAsString="),
                  std::string::npos);
        EXPECT_TRUE(lines[1].text.ends_with(c.errorLine)) << lines[1];
    }
}

// The text after "jsonAsString=" is the whole input, not a shortened copy.
TEST_F(SmallSchemaTest, RefusedTextIsLoggedWhole) {
    EXPECT_FALSE(validator.Validate(R"({"a":"x","tail":"end of text"})"));
    EXPECT_TRUE(log.hasLineEndingWith(
        R"(JSONSchemaValidator::Validate: rapidjson::Reader.Parse FAILED for jsonAsString={"a":"x","tail":"end of text"})"));
}

// A value is judged as its compact text would be: the same verdict and, when
// refused, the same log lines, including values whose text differs from them.
TEST_F(SchemaValidatorTest, ValuesGetTheVerdictAndRefusalLinesOfTheirText) {
    // The bounds sit just outside 32 bits: i runs from one below INT32_MIN to 2^32, u tops out at
    // UINT32_MAX, s allows 3 characters and d allows 1 item. additionalProperties false refuses
    // any other key, which is why a key rewritten from invalid UTF-8 is refused.
    writeFile("jsonSchema.txt", R"({"type":"object","additionalProperties":false,"properties":{
        "i":{"type":"integer","minimum":-2147483649,"maximum":4294967296},
        "u":{"type":"integer","maximum":4294967295},
        "n":{"type":"null"},
        "s":{"type":"string","maxLength":3},
        "d":{"type":"array","maxItems":1}}})");
    JSONSchemaValidator validator;
    ASSERT_TRUE(validator.Init());
    // Wrapping 300 times leaves 301 nested arrays. Alone in d it is accepted, and beside a second
    // item it is refused by maxItems.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 300; ++i) deep = nlohmann::json::array({deep});
    const struct {
        const char* name;
        nlohmann::json value;
        bool accepted;
    } cases[] = {
        {"zero", {{"i", 0}}, true},
        {"negative", {{"i", -1}}, true},
        {"lowest 32-bit", {{"i", INT32_MIN}}, true},
        {"below 32 bits", {{"i", static_cast<int64_t>(INT32_MIN) - 1}}, true},
        {"below the minimum", {{"i", static_cast<int64_t>(INT32_MIN) - 2}}, false},
        {"highest unsigned 32-bit", {{"u", UINT32_MAX}}, true},
        {"above unsigned 32 bits", {{"u", static_cast<uint64_t>(UINT32_MAX) + 1}}, false},
        {"signed type, unsigned range", {{"i", static_cast<int64_t>(UINT32_MAX) + 1}}, true},
        {"integral float", {{"i", 1.0}}, false},
        {"NaN is written as null", {{"n", std::nan("")}}, true},
        {"three characters of two bytes", {{"s", "\xc3\xa9\xc3\xa9\xc3\xa9"}}, true},
        {"four characters", {{"s", "abcd"}}, false},
        {"invalid UTF-8, written replaced", {{"s", "ab\xff"}}, true},
        {"invalid UTF-8 key, written replaced", {{"\xff", 1}}, false},
        {"unknown member", {{"x", 1}}, false},
        {"nested deeper than the walk goes", {{"d", deep}}, true},
        {"deep and too long", {{"d", {1, deep}}}, false},
    };
    // The text verdict and its log lines are taken first. ValidateValue must then give the same
    // verdict and identical lines, compared line by line. The last call passes a text of the
    // value, the compact text plus a newline, and expects the same verdict.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const bool textVerdict = validator.Validate(compactJson(c.value));
        const auto textLines = log.lines();
        log.clear();
        EXPECT_EQ(validator.ValidateValue(c.value), c.accepted);
        EXPECT_EQ(textVerdict, c.accepted);
        const auto valueLines = log.lines();
        ASSERT_EQ(valueLines.size(), textLines.size());
        for (std::size_t i = 0; i < valueLines.size(); ++i) EXPECT_EQ(valueLines[i].text, textLines[i].text);
        log.clear();
        EXPECT_EQ(validator.ValidateValue(c.value, compactJson(c.value) + "\n"), c.accepted);
    }
}

// A schema whose root "oneOf" branches overlap: the narrowed documents must
// still count every branch a value can match.
TEST_F(SchemaValidatorTest, OverlappingBranchesGetTheVerdictOfTheWholeSchema) {
    // "b" with an integer x matches branches 1 and 3, and two matches refuse it. "b" with x true
    // matches only branch 3 and is accepted. "a" with a string x fails branch 1 on x and the other
    // two on t, so no branch matches.
    writeFile("jsonSchema.txt", R"({"type":"object","required":["t"],"oneOf":[
        {"properties":{"t":{"enum":["a","b"]},"x":{"type":"integer"}}},
        {"properties":{"t":{"enum":["b"]},"x":{"type":"string"}}},
        {"properties":{"t":{"enum":["b","c"]}}}]})");
    JSONSchemaValidator validator;
    ASSERT_TRUE(validator.Init());
    const struct {
        nlohmann::json value;
        bool accepted;
    } cases[] = {
        {{{"t", "a"}, {"x", 1}}, true},
        {{{"t", "a"}, {"x", "s"}}, false},
        {{{"t", "b"}, {"x", 1}}, false},
        {{{"t", "b"}, {"x", "s"}}, false},
        {{{"t", "b"}, {"x", true}}, true},
        {{{"t", "c"}}, true},
        {{{"t", "d"}}, false},
        {{{"t", 5}}, false},
        {{{"x", 1}}, false},
    };
    // The value path and the text path must agree with the same expectation for every case.
    for (const auto& c : cases) {
        EXPECT_EQ(validator.ValidateValue(c.value), c.accepted) << c.value;
        EXPECT_EQ(validator.Validate(compactJson(c.value)), c.accepted) << c.value;
    }
}

// A property whose schema has its own "oneOf", told apart by a member with
// overlapping texts; its definition serves a second property too, and the
// other root branch does not look at it.
TEST_F(SchemaValidatorTest, InnerBranchesGetTheVerdictOfTheWholeSchema) {
    // Definition q serves both p and o, so each is judged by the inner oneOf on its own. The root
    // branch for t "n" has no p constraint, so any p passes there.
    writeFile("jsonSchema.txt", R"({"type":"object","required":["t"],
        "oneOf":[{"$ref":"#/definitions/m"},{"properties":{"t":{"enum":["n"]}}}],
        "definitions":{
          "m":{"properties":{"t":{"enum":["m"]},"p":{"$ref":"#/definitions/q"},"o":{"$ref":"#/definitions/q"}}},
          "q":{"required":["k"],"oneOf":[
            {"properties":{"k":{"enum":["a","b"]},"x":{"type":"integer"}}},
            {"properties":{"k":{"enum":["b"]},"x":{"type":"string"}}},
            {"properties":{"k":{"enum":["b","c"]}}}]}}})");
    JSONSchemaValidator validator;
    ASSERT_TRUE(validator.Init());
    using nlohmann::json;
    const struct {
        json value;
        bool accepted;
    } cases[] = {
        {{{"t", "m"}, {"p", {{"k", "a"}, {"x", 1}}}}, true},
        {{{"t", "m"}, {"p", {{"k", "a"}, {"x", "s"}}}}, false},
        {{{"t", "m"}, {"p", {{"k", "b"}, {"x", 1}}}}, false},  // two inner branches match
        {{{"t", "m"}, {"p", {{"k", "b"}, {"x", true}}}}, true},
        {{{"t", "m"}, {"p", {{"k", "c"}}}}, true},
        {{{"t", "m"}, {"p", {{"k", "d"}}}}, false},  // a text no branch lists
        {{{"t", "m"}, {"p", {{"k", 5}}}}, false},
        {{{"t", "m"}, {"p", {{"x", 1}}}}, false},
        {{{"t", "m"}, {"p", "k"}}, false},  // not an object: every inner branch matches
        {{{"t", "m"}, {"p", json::array({"k", "a"})}}, false},
        {{{"t", "m"}}, true},
        {{{"t", "m"}, {"p", {{"k", "a"}}}, {"o", {{"k", "c"}}}}, true},
        {{{"t", "m"}, {"p", {{"k", "a"}}}, {"o", {{"k", "d"}}}}, false},
        {{{"t", "m"}, {"p", {{"k", "c"}}}, {"o", {{"k", "b"}, {"x", 1}}}}, false},
        {{{"t", "n"}, {"p", {{"k", "d"}}}}, true},
        {{{"t", "n"}, {"p", {{"k", "a"}}}}, true},
        {{{"t", "x"}, {"p", {{"k", "a"}}}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validator.ValidateValue(c.value), c.accepted) << c.value;
        EXPECT_EQ(validator.Validate(compactJson(c.value)), c.accepted) << c.value;
    }
}

// A reference to the root or into its "oneOf" would name a cut schema in a
// narrowed document, and accept what the whole schema refuses.
TEST_F(SchemaValidatorTest, ReferencesIntoTheRootKeepTheWholeSchema) {
    const struct {
        const char* schema;
        nlohmann::json value;
    } cases[] = {
        // "c" matches both branches, so the whole schema refuses it.
        {R"({"type":"object","required":["t"],"properties":{"c":{"$ref":"#"}},
            "oneOf":[{"properties":{"t":{"enum":["a","b"]}}},{"properties":{"t":{"enum":["b"]}}}]})",
         {{"t", "a"}, {"c", {{"t", "b"}}}}},
        // "c" must match the second branch, which a document for "a" lacks.
        {R"({"type":"object","required":["t"],"properties":{"c":{"$ref":"#/oneOf/1"}},
            "oneOf":[{"properties":{"t":{"enum":["a"]}}},{"properties":{"t":{"enum":["b"]}}}]})",
         {{"t", "a"}, {"c", {{"t", "a"}}}}},
        // The first again, one level down.
        {R"({"type":"object","required":["t"],"oneOf":[{"properties":{"t":{"enum":["a"]},
              "c":{"$ref":"#/oneOf/0/properties/p"},
              "p":{"required":["k"],"oneOf":[{"properties":{"k":{"enum":["x","y"]}}},{"properties":{"k":{"enum":["y"]}}}]}}}]})",
         {{"t", "a"}, {"p", {{"k", "x"}}}, {"c", {{"k", "y"}}}}},
    };
    // Each schema is loaded fresh, and both entry points must refuse the value.
    for (const auto& c : cases) {
        writeFile("jsonSchema.txt", c.schema);
        JSONSchemaValidator validator;
        ASSERT_TRUE(validator.Init());
        EXPECT_FALSE(validator.Validate(compactJson(c.value))) << c.schema;
        EXPECT_FALSE(validator.ValidateValue(c.value)) << c.schema;
    }
}

// Runs the same mix of accepted and refused texts from several threads at
// once; every answer must be the one a single thread gets.
void expectConcurrentAnswersStable(const JSONSchemaValidator& validator, const std::vector<std::string>& good,
                                   const std::vector<std::string>& bad) {
    // Each of the 8 threads runs 150 rounds of one good and one bad text. The index is offset by t
    // so threads hit different texts at the same moment. wrong is atomic because every thread adds
    // to it, and the validator is const, so only const calls run concurrently.
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const auto& g = good[static_cast<size_t>(i + t) % good.size()];
                const auto& b = bad[static_cast<size_t>(i + t) % bad.size()];
                if (!validator.Validate(g)) ++wrong;
                if (validator.Validate(b)) ++wrong;
            }
        });
    }
    // Joining every thread first makes sure all increments are counted before wrong is read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SmallSchemaTest, ConcurrentValidationsGiveTheSameAnswers) {
    // Only error-level lines are logged during the run of many refused texts.
    kvo::log::setLevel(kvo::log::error);
    expectConcurrentAnswersStable(validator, {R"({"a":1})", "{\"a\":-5,\"c\":[1,2,3]}\n"},
                                  {R"({"a":1.5})", R"({"a":)", R"({})"});
}

TEST_F(SchemaValidatorTest, ConcurrentValidationsWithPatternsGiveTheSameAnswers) {
    // The pattern is checked on every string value while threads run side by side. "" fails
    // because "+" needs at least one character, and the long bad text differs from the good one
    // only in its last character.
    writeFile("jsonSchema.txt",
              R"({"type":"object","required":["k"],"properties":{"k":{"type":"string","pattern":"^[0-9a-f]+$"}}})");
    JSONSchemaValidator validator;
    ASSERT_TRUE(validator.Init());
    kvo::log::setLevel(kvo::log::error);
    expectConcurrentAnswersStable(validator,
                                  {R"({"k":"0123456789abcdef0123456789abcdef"})", R"({"k":"ff"})", R"({"k":"a"})"},
                                  {R"({"k":"0123456789abcdef0123456789abcdeg"})", R"({"k":"xyz"})", R"({"k":""})"});
}

// `depth` nested objects: {"not":{"not":...{}}}.
std::string nestedNots(int depth) {
    // The loop writes depth-1 openers, then "{}" innermost, then depth-1 closers. For example,
    // nestedNots(1) is "{}" and nestedNots(3) is {"not":{"not":{}}}.
    std::string text;
    for (int i = 1; i < depth; ++i) text += R"({"not":)";
    return text + "{}" + std::string(static_cast<size_t>(depth - 1), '}');
}

// The fragment of `count` steps named `step`.
std::string repeatedSteps(const std::string& step, int count) {
    // For example, repeatedSteps("not", 2) gives "#/not/not", the pointer at which a depth fault
    // is reported.
    std::string fragment = "#";
    for (int i = 0; i < count; ++i) fragment += "/" + step;
    return fragment;
}

rapidjson::Document parsed(const std::string& text) {
    rapidjson::Document document;
    // Iterative parsing lets inputs such as 100000 nested arrays parse without deep recursion.
    // EXPECT rather than ASSERT is used because the function returns a value, and the first 80
    // characters identify the text.
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text.substr(0, 80);
    return document;
}

// Each schema gets an empty fault, and the library then compiles it and validates a sample. This
// includes a remote reference, a reference to nothing and exactly kMaxSchemaDepth levels.
TEST(SchemaDocumentFault, SchemasTheLibraryCompilesAndUsesHaveNone) {
    const std::pair<const char*, std::string> cases[] = {
        {"recursion one level down", R"({"type":"object","properties":{"a":{"$ref":"#"}}})"},
        {"reference chain",
         R"({"$ref":"#/definitions/a","definitions":{"a":{"$ref":"#/definitions/b"},"b":{"type":"object"}}})"},
        {"one target reached twice", R"({"allOf":[{"$ref":"#/definitions/a"},{"not":{"$ref":"#/definitions/a"}}],)"
                                     R"("definitions":{"a":{"type":"object"}}})"},
        {"remote reference", R"({"$ref":"other.json#"})"},
        {"reference to nothing", R"({"$ref":"#/nowhere"})"},
        {"reference that is no pointer", R"({"$ref":"#a","type":"object"})"},
        {"deepest allowed", nestedNots(kMaxSchemaDepth)},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const rapidjson::Document document = parsed(text);
        EXPECT_EQ(schemaDocumentFault(document), "");
        const rapidjson::SchemaDocument schema(document);
        rapidjson::SchemaValidator validator(schema);
        // The sample nests "a" twice, so a recursive reference on "a" is followed more than once.
        parsed(R"({"a":{"a":[1]}})").Accept(validator);
    }
}

// A cycle is written as its pointers from where it starts back to the start. Cycles are found
// through allOf, anyOf, oneOf, not and schema-valued dependencies; the array dependency "b" is not
// followed. In the escaped case, "~1" and "~0" are the JSON Pointer escapes for "/" and "~". A
// depth fault names the pointer of kMaxSchemaDepth steps: "not" steps for nested schemas, "0"
// steps for nested arrays.
TEST(SchemaDocumentFault, NamesWhatWouldMakeTheLibraryRecurseWithoutEnd) {
    const struct {
        const char* name;
        std::string schema;
        std::string fault;
    } cases[] = {
        {"self reference", R"({"$ref":"#"})", "reference cycle # -> #"},
        {"references in a circle", R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}}})",
         "reference cycle #/definitions/a -> #/definitions/b -> #/definitions/a"},
        {"allOf", R"({"allOf":[{"$ref":"#"}]})", "reference cycle # -> #/allOf/0 -> #"},
        {"anyOf", R"({"anyOf":[{},{"$ref":"#"}]})", "reference cycle # -> #/anyOf/1 -> #"},
        {"oneOf", R"({"type":"object","oneOf":[{"$ref":"#"}]})", "reference cycle # -> #/oneOf/0 -> #"},
        {"not", R"({"not":{"$ref":"#"}})", "reference cycle # -> #/not -> #"},
        {"schema dependency", R"({"dependencies":{"a":["b"],"c":{"$ref":"#"}}})",
         "reference cycle # -> #/dependencies/c -> #"},
        {"through a referenced schema", R"({"$ref":"#/definitions/a","definitions":{"a":{"anyOf":[{"$ref":"#"}]}}})",
         "reference cycle # -> #/definitions/a -> #/definitions/a/anyOf/0 -> #"},
        // The library compiles every object of the file, schema or not.
        {"inside an enum value", R"({"enum":[{"$ref":"#/enum/0"}]})", "reference cycle #/enum/0 -> #/enum/0"},
        {"escaped names", R"({"definitions":{"a/b~":{"$ref":"#/definitions/a~1b~0"}}})",
         "reference cycle #/definitions/a~1b~0 -> #/definitions/a~1b~0"},
        // A $ref the library does not follow leaves the other keywords in force.
        {"beside a reference that is no pointer", R"({"$ref":"#a","allOf":[{"$ref":"#"}]})",
         "reference cycle # -> #/allOf/0 -> #"},
        {"beside a remote reference", R"({"$ref":"other.json#","not":{"$ref":"#"}})",
         "reference cycle # -> #/not -> #"},
        {"reference to a number", R"({"$ref":"#/a","a":5})", R"("$ref": "#/a" at # names no object)"},
        {"one level too deep", nestedNots(kMaxSchemaDepth + 1),
         "nested deeper than 256 levels at " + repeatedSteps("not", kMaxSchemaDepth)},
        {"100000 arrays", std::string(100000, '[') + std::string(100000, ']'),
         "nested deeper than 256 levels at " + repeatedSteps("0", kMaxSchemaDepth)},
    };
    // Each fault is compared as exact text, and the case name is printed on a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(schemaDocumentFault(parsed(c.schema)), c.fault) << c.name;
    }
}

}  // namespace
