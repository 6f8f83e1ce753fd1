// Pipeline files, parameters and option texts.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/PipelineConfig.hpp"
#include "kvo/engine/ValueText.hpp"
#include "tests/support/WorkCost.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Each test gets its own folder named after the process id, and TearDown deletes the folder with
// everything in it.
class PipelineFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vexa_config_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Returns the full path, which tests look for in error messages.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    // The message of the exception load throws, or "" when it throws none.
    std::string loadError(const std::string& path) {
        try {
            kvo::PipelineConfig::load(path);
        } catch (const kvo::Exception& e) {
            return e.what();
        }
        return "";
    }

    fs::path dir_;
};

// Text shared by several tests: "step" has a default of "1", "classes" is declared with ~ and so
// has no value, and "result" is referenced without being declared; each reference fills an option
// or an output.
const char* const kCounterAdd = R"(
parameters:
  step: "1"
  classes: ~
nodes:
  - name: count
    type: TestCounter
    outputs: { value: numbers }
    options: { count: "3" }
  - name: add
    type: TestAdd
    inputs: { in: numbers }
    outputs: { out: "${result}" }
    options:
      add: ${step}
      labels: ${classes}
)";

}  // namespace

TEST_F(PipelineFile, LoadsNodesBindingsOptionsAndParameters) {
    const std::string path = write("ok.yaml", R"(
parameters:
  VIDEO_IN: ~
  rate: "5"
nodes:
  - name: source
    type: VideoSource
    outputs:
      image: frames
      timestamp: "-"
    options:
      path: ${VIDEO_IN}
      targetRate: ${rate}
  - type: TestFrameInfo
    inputs: { image: frames }
    outputs: { size: sizes, mean: "${meanStream}" }
  - name: add
    type: TestAdd
    inputs: { in: "${numbers}" }
    outputs: { out: added }
    options: { labels: [car, person] }
)");
    // load keeps parameter references as written; they are resolved only when parameters are
    // applied.
    const kvo::PipelineConfig config = kvo::PipelineConfig::load(path);
    EXPECT_EQ(config.getSourcePath(), path);
    ASSERT_EQ(config.getNodes().size(), 3u);
    const kvo::NodeConfig& source = config.getNodes()[0];
    EXPECT_EQ(source.getType(), "VideoSource");
    EXPECT_EQ(source.getOutputs().at("timestamp"), "-");
    EXPECT_EQ(source.getOptions().at("path"), "${VIDEO_IN}");
    EXPECT_EQ(config.getNodes()[1].getName(), "node2");  // unnamed nodes are named by position
    // A flow list is stored as one text in list form, with one blank after each comma.
    EXPECT_EQ(config.getNodes()[2].getOptions().at("labels"), "[car, person]");
    // nodeIndex returns an optional, which is empty for a name no node has.
    EXPECT_EQ(config.nodeIndex("add"), 2u);
    EXPECT_FALSE(config.nodeIndex("nope"));

    // Only parameters that carry a value count as defaults, so "VIDEO_IN" (~) is absent while
    // "rate" is present.
    EXPECT_EQ(config.getDefaultParameters(), (std::map<std::string, std::string>{{"rate", "5"}}));
    // Referenced parameters are sorted by where they appear: "${numbers}" in an input binding,
    // "${meanStream}" in an output binding, and "VIDEO_IN" and "rate" in options, whether or not
    // they are declared.
    EXPECT_EQ(config.getDeclaredInputParameters(), std::set<std::string>{"numbers"});
    EXPECT_EQ(config.getDeclaredOutputParameters(), std::set<std::string>{"meanStream"});
    EXPECT_EQ(config.getDeclaredOptionParameters(), (std::set<std::string>{"VIDEO_IN", "rate"}));
}

TEST_F(PipelineFile, MissingOrMalformedFilesThrowNamingFileAndProblem) {
    const std::string missing = (dir_ / "absent.yaml").string();
    EXPECT_THAT(loadError(missing), HasSubstr(missing));
    EXPECT_THAT(loadError(dir_.string()), HasSubstr("no such file"));  // a folder is not a pipeline file

    // Each error must name the file and contain the problem text; the first case's empty problem
    // matches any message, so for it only the file is checked.
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"nodes: [", ""},  // YAML syntax: the parser's own words
        {"", "must be a mapping"},
        {"- a\n- b\n", "must be a mapping"},
        {"nodes: []\n", "non-empty list"},
        {"node:\n  - type: TestAdd\n", "unknown key 'node'"},
        {"nodes:\n  - name: a\n", "has no type"},
        {"nodes:\n  - type: TestAdd\n    colour: red\n", "unknown key 'colour'"},
        {"nodes:\n  - {name: a, type: TestAdd}\n  - {name: a, type: TestAdd}\n", "two nodes are named 'a'"},
        {"nodes:\n  - name: a/b\n    type: TestAdd\n", "may hold only"},
        {"nodes:\n  - type: TestAdd\n    options: {add: 1, add: 2}\n", "'add' twice"},
        {"nodes:\n  - type: TestAdd\n    options: {add: {x: 1}}\n", "single text value"},
        {"nodes:\n  - type: TestAdd\n    options: {labels: [a, [b]]}\n", "single text value"},
        {"nodes:\n  - type: TestAdd\n    options: {labels: ['a,b']}\n", "cannot be written in a list"},
        {"nodes:\n  - type: TestAdd\n    inputs: {in: \"-\"}\n", "discard stream"},
        {"nodes:\n  - type: TestAdd\n    inputs: {in: \"\"}\n", "empty stream name"},
        {"nodes:\n  - type: TestAdd\n    options: {add: \"${a}${b}\"}\n", "not a parameter reference"},
        {"nodes:\n  - type: TestAdd\n    options: {add: \"x${a}\"}\n", "not a parameter reference"},
        {"parameters: {a-b: 1}\nnodes:\n  - type: TestAdd\n", "malformed parameter name"},
    };
    // The same file name is written over on each pass, so each case reads only its own text.
    for (const auto& c : cases) {
        const std::string path = write("bad.yaml", c.text);
        const std::string error = loadError(path);
        SCOPED_TRACE(c.text);
        EXPECT_THAT(error, HasSubstr("pipeline file '" + path + "'"));
        EXPECT_THAT(error, HasSubstr(c.problem));
    }
}

TEST_F(PipelineFile, ParametersResolveAsWholeValues) {
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(kCounterAdd, "inline");
    // No value for "result" and "classes" yet.
    EXPECT_THROW(config.resolveNodes(), kvo::Exception);

    // YAML-looking text is a value like any other: never parsed as YAML.
    config.applyParameters({{"result", "out: x # not a comment"}, {"classes", "[ car, person ]"}, {"unused", "1"}});
    // resolveNodes returns copies with the values filled in; the unused parameter is accepted
    // without error.
    std::vector<kvo::NodeConfig> nodes = config.resolveNodes();
    EXPECT_EQ(nodes[1].getOutputs().at("out"), "out: x # not a comment");
    EXPECT_EQ(nodes[1].getOptions().at("add"), "1");  // the default
    EXPECT_EQ(nodes[1].getOptions().at("labels"), "[ car, person ]");

    config.applyParameters({{"step", "7"}});  // later values win, earlier ones stay
    nodes = config.resolveNodes();
    EXPECT_EQ(nodes[1].getOptions().at("add"), "7");
    // Applying "step" alone leaves the value given earlier for "result" in place.
    EXPECT_EQ(nodes[1].getOutputs().at("out"), "out: x # not a comment");
    // The configuration itself keeps its references, so it can be applied again.
    EXPECT_EQ(config.getNodes()[1].getOptions().at("add"), "${step}");
}

// As the cases expect, a value for "classes" must read as a list and one for "step" as an integer,
// while "result" names a stream and so accepts any text.
TEST_F(PipelineFile, ApplyParametersRefusesValuesTheNodeCannotRead) {
    const struct {
        const char* name;
        const char* value;
        bool accepted;
    } cases[] = {
        {"classes", "[ car, person ]", true},
        {"classes", "[  ]", true},
        {"classes", "[]", true},
        {"classes", "[ us]", true},
        {"classes", "[ car, person", false},
        {"classes", "car, person ]", false},
        {"classes", "car", false},
        {"classes", "[ car,, person ]", false},
        {"classes", "[ car, [person] ]", false},
        {"step", "12", true},
        {"step", "1.5", false},
        {"step", "x", false},
        {"result", "[ not a list", true},  // a stream name: any text
    };
    // A fresh configuration per case keeps a value from one case out of the next.
    for (const auto& c : cases) {
        kvo::PipelineConfig config = kvo::PipelineConfig::parse(kCounterAdd, "inline");
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        if (c.accepted) {
            EXPECT_NO_THROW(config.applyParameters({{c.name, c.value}}));
        } else {
            try {
                config.applyParameters({{c.name, c.value}});
                ADD_FAILURE() << "accepted";
            } catch (const kvo::Exception& e) {
                // The refusal message names the parameter whose value was refused.
                EXPECT_THAT(e.what(), HasSubstr(std::string("parameter '") + c.name + "'"));
            }
        }
    }
}

TEST_F(PipelineFile, ExposedStreamsAndSearchPathsAreRecordedOnce) {
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(kCounterAdd, "inline");
    config.exposeOutputStream("ids", 0);
    config.exposeOutputStream("scores", 0);
    // Exposing "ids" again does not add an entry, and the first position is kept, so two entries
    // remain.
    config.exposeOutputStream("ids", 0);
    config.exposeInputStream("IMAGEPATH", 2);
    ASSERT_EQ(config.getExposedOutputs().size(), 2u);
    EXPECT_EQ(config.getExposedOutputs()[0].name, "ids");
    // A capacity of 0 is replaced by the default capacity; a nonzero one such as 2 is kept.
    EXPECT_EQ(config.getExposedOutputs()[0].capacity, kvo::PipelineConfig::kDefaultQueueCapacity);
    EXPECT_EQ(config.getExposedInputs()[0].capacity, 2u);
    // "-" names the discard stream, so it cannot be exposed.
    EXPECT_THROW(config.exposeOutputStream("-", 0), kvo::Exception);

    config.addSearchPath(kvo::NodeLanguage::Compiled, "./lib/PipelineNodes");
    config.addSearchPath(kvo::NodeLanguage::Definition, "./share/PipelineNodes");
    config.addSearchPath(kvo::NodeLanguage::Definition, "/pipelines/job");
    // The repeated path is dropped, so paths keep the order in which they were first added.
    config.addSearchPath(kvo::NodeLanguage::Definition, "./share/PipelineNodes");
    EXPECT_EQ(config.getSearchPaths(kvo::NodeLanguage::Definition),
              (std::vector<std::string>{"./share/PipelineNodes", "/pipelines/job"}));
    EXPECT_TRUE(config.getSearchPaths(kvo::NodeLanguage::Declarative).empty());
    // Two here means one entry for each language that has paths (Compiled and Definition), not the
    // three paths added.
    EXPECT_EQ(config.getAllSearchPaths().size(), 2u);
}

// A locale whose decimal point is a comma, as some process locales have.
struct CommaDecimal : std::numpunct<char> {
    // Makes ',' the decimal point, so that locale-dependent number text would differ from "0.5".
    char do_decimal_point() const override { return ','; }
};

TEST(ValueText, ReadsListsAndScalarsStrictly) {
    using namespace kvo::valueText;
    // Blanks are trimmed around each item and around the brackets.
    EXPECT_EQ(parseList("[ car, person ]"), (std::vector<std::string>{"car", "person"}));
    EXPECT_EQ(parseList("  [C:/faces/a.jpg,C:/faces/b.jpg]  "),
              (std::vector<std::string>{"C:/faces/a.jpg", "C:/faces/b.jpg"}));
    EXPECT_EQ(parseList("[ us, eu  ]"), (std::vector<std::string>{"us", "eu"}));
    // Blanks inside an item are kept, so an item may hold several words.
    EXPECT_EQ(parseList("[one item with blanks]"), std::vector<std::string>{"one item with blanks"});
    EXPECT_TRUE(parseList("[  ]").empty());
    // Repeated values are kept, and blanks after commas are allowed.
    EXPECT_EQ(parseIntList("[7,7, -3]"), (std::vector<std::int32_t>{7, 7, -3}));
    EXPECT_EQ(parseFloatList("[0.5, 1e-05]"), (std::vector<float>{0.5f, 1e-05f}));
    EXPECT_EQ(parseBoolList("[true,false]"), (std::vector<bool>{true, false}));
    EXPECT_EQ(parseInt(" 100 "), 100);
    EXPECT_FLOAT_EQ(parseFloat("0.3"), 0.3f);
    EXPECT_FALSE(parseBool("false"));
    EXPECT_EQ(formatList({"car", "person"}), "[car, person]");
    EXPECT_EQ(parseList(formatList({"a b", "c"})), (std::vector<std::string>{"a b", "c"}));

    // Refused: empty text, an unmatched bracket, an empty item at either end or in the middle, a
    // nested list and text outside the brackets.
    for (const char* bad : {"", "[", "]", "[a", "a]", "[a,]", "[,a]", "[a,,b]", "[[a]]", "[a]b", "x[a]"}) {
        EXPECT_THROW(parseList(bad), kvo::Exception) << bad;
    }
    // "99999999999" is larger than the int32 limit of 2147483647; a leading '+' and hex notation
    // are refused as well.
    for (const char* bad : {"", "1.5", "x", "12abc", "99999999999", "+1", "0x10"}) {
        EXPECT_THROW(parseInt(bad), kvo::Exception) << bad;
    }
    // A comma is not read as a decimal point, and nan, infinity and out-of-range values such as
    // 1e999 are refused.
    for (const char* bad : {"", "abc", "1,5", "nan", "inf", "1e999"}) {
        EXPECT_THROW(parseFloat(bad), kvo::Exception) << bad;
    }
    // Only the lowercase words true and false are read.
    for (const char* bad : {"", "True", "1", "yes"}) {
        EXPECT_THROW(parseBool(bad), kvo::Exception) << bad;
    }
    EXPECT_THROW(parseIntList("[1, two]"), kvo::Exception);
    // formatList refuses items that could not be read back: one holding a comma, and an empty one.
    EXPECT_THROW(formatList({"a,b"}), kvo::Exception);
    EXPECT_THROW(formatList({""}), kvo::Exception);
}

TEST(ValueText, FormatsFloatsAsTheyReadBackAndKnowsPlainNames) {
    using namespace kvo::valueText;
    // The global locale is switched to a comma decimal point to show that formatting and parsing
    // ignore it; EXPECT failures do not stop the test, so the old locale is always put back.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    for (const auto& [value, text] : std::vector<std::pair<float, std::string>>{
             {100.0f, "100"}, {0.5f, "0.5"}, {1e-05f, "1e-05"}, {0.3f, "0.3"}, {-2.25f, "-2.25"}}) {
        EXPECT_EQ(formatFloat(value), text);
        // Each formatted float parses back to exactly the same float.
        EXPECT_EQ(parseFloat(formatFloat(value)), value) << text;
    }
    std::locale::global(previous);

    // Letters, digits, '-', '.' and '_' are plain; blanks, commas, brackets, '/', references,
    // bytes outside ASCII, newlines and the empty text are not.
    for (const char* plain : {"car", "license-plate", "v1.2_x", "A"}) EXPECT_TRUE(isPlainName(plain)) << plain;
    for (const char* bad : {"", "a b", "a,b", "[a]", "a/b", "${x}", "caf\xc3\xa9", "a\nb"}) {
        EXPECT_FALSE(isPlainName(bad)) << bad;
    }
}

TEST(PipelineNodes, AddingAndFindingANodeDoesNotGrowWithTheGraph) {
    // Adds `count` nodes and finds each by name and by value.
    const auto fill = [](kvo::PipelineConfig& config, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) config.addNode(kvo::NodeConfig("n" + std::to_string(i), "T"));
        for (std::size_t i = 0; i < count; ++i) {
            // A failing ASSERT here returns only from the lambda, not from the test.
            ASSERT_EQ(config.nodeIndex("n" + std::to_string(i)), i);
            ASSERT_EQ(config.getNodeIndex(config.getNodes()[i]), static_cast<int>(i));
        }
    };
    constexpr std::size_t kCount = 100000;
    // Four times the nodes cost four to six times as much (caches fill); with a scan per node, over twenty.
    const double growth = vexa::test::costRatio(
        [&] {
            kvo::PipelineConfig quarter;
            fill(quarter, kCount / 4);
        },
        [&] {
            kvo::PipelineConfig full;
            fill(full, kCount);
        });
    // With a scan per node the ratio would pass twenty, so a bound of 10 still leaves room for
    // cache effects.
    EXPECT_LT(growth, 10.0);
    kvo::PipelineConfig config;
    fill(config, kCount);
    // "n99999" is the last name fill added, so adding it again is refused as a duplicate.
    EXPECT_THROW(config.addNode(kvo::NodeConfig("n99999", "T")), kvo::Exception);

    // The index follows removals and renames.
    config.removeNode(0);
    EXPECT_EQ(config.nodeIndex("n1"), 0u);
    EXPECT_FALSE(config.nodeIndex("n0"));
    config.addNode(kvo::NodeConfig("n0", "T"));
    // After one removal 99999 nodes remain, so the re-added "n0" lands at the end, at index 99999
    // (kCount - 1).
    EXPECT_EQ(config.nodeIndex("n0"), kCount - 1);
    // normalize renames every node, so the index must follow the new names and forget the old
    // ones.
    config.normalize("p.");
    EXPECT_EQ(config.nodeIndex("p.n0"), kCount - 1);
    EXPECT_FALSE(config.nodeIndex("n0"));
    // The stored node is now named "p.n1", so a node named "n1" is not found by value.
    EXPECT_EQ(config.getNodeIndex(kvo::NodeConfig("n1", "T")), -1);
}
