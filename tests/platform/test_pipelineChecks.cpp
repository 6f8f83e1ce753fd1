// The engine's tool support: stream information, normalize, the validator, the optimiser and type descriptions.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/DynamicNodeFactory.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/PipelineValidator.hpp"
#include "kvo/engine/optimisePipeline.hpp"

namespace {

namespace fs = std::filesystem;

// Builds port metadata from a type and a required flag, with an empty third field; required
// defaults to true, so every port that describeTypes declares is required.
kvo::NodeSpecification::CommonMeta port(kvo::VariantType type, bool required = true) { return {type, required, ""}; }

// Pass: image in, image out; Count: image in, int list out, a required integer option;
// Split: image in, two image outputs.
void describeTypes() {
    // Registers three descriptions under test-only type names in the process-wide registry, so
    // every test that calls this sees the same types.
    kvo::NodeSpecification pass;
    pass.inputs["in"] = port(kvo::VariantType::Image);
    pass.outputs["out"] = port(kvo::VariantType::Image);
    kvo::NodeRegistry::instance().registerDescription("ChecksPass", pass);
    // Split is copied from pass only after pass has its "in" and "out" ports, so it keeps both and
    // gains "also" as a second image output.
    kvo::NodeSpecification split = pass;
    split.outputs["also"] = port(kvo::VariantType::Image);
    kvo::NodeRegistry::instance().registerDescription("ChecksSplit", split);
    kvo::NodeSpecification count;
    count.inputs["in"] = port(kvo::VariantType::Image);
    count.outputs["n"] = port(kvo::VariantType::IntList);
    // "limit" is given no default (nullopt), so a ChecksCount node that sets no "limit" has
    // nothing to fall back on; the "options" validator case expects a finding for node "c" for
    // this reason.
    count.options["limit"] = {kvo::OptionKind::Int, std::nullopt, ""};
    kvo::NodeRegistry::instance().registerDescription("ChecksCount", count);
}

// Applies each pair in the order given: inputs and outputs map a port to a stream name, and
// options map an option to its text.
kvo::NodeConfig node(const std::string& name, const std::string& type,
                     std::initializer_list<std::pair<const char*, const char*>> inputs,
                     std::initializer_list<std::pair<const char*, const char*>> outputs,
                     std::initializer_list<std::pair<const char*, const char*>> options = {}) {
    kvo::NodeConfig n(name, type);
    for (const auto& [p, s] : inputs) n.connectInput(p, s);
    for (const auto& [p, s] : outputs) n.connectOutput(p, s);
    for (const auto& [o, v] : options) n.setOption(o, v);
    return n;
}

using Finding = std::tuple<int, std::string, std::string>;

// Runs validate before reading the diagnostics and hands validity back through the reference, so a
// case can have findings and still be valid; each diagnostic is cut down to (kind, node, port),
// which keeps its message out of the comparison.
std::vector<Finding> findings(const kvo::PipelineConfig& config, bool& valid) {
    kvo::PipelineValidator validator(config);
    valid = validator.validate();
    std::vector<Finding> out;
    for (const auto& d : validator.getDiagnostics()) out.emplace_back(d.kind, d.node, d.port);
    return out;
}

// Streams are keyed by their names after parameters are applied: "${src}" becomes "camera", while
// "${sink}" gets no value and stays a literal name.
TEST(StreamInfo, ProducersPortsAndConsumersByStreamNameThroughAppliedParameters) {
    kvo::PipelineConfig config;
    config.addNode(node("a", "ChecksPass", {{"in", "${src}"}}, {{"out", "x"}}));
    config.addNode(node("b", "ChecksCount", {{"in", "x"}}, {{"n", "-"}}));
    config.addNode(node("c", "ChecksPass", {{"in", "x"}}, {{"out", "${sink}"}}));
    config.applyParameters({{"src", "camera"}});
    const auto streams = config.getAllStreamInfo();
    ASSERT_EQ(streams.size(), 3u);  // camera, x and the unapplied "${sink}"; "-" is no stream
    // "camera" is only read, so it has no producer; consumers hold node indices in the order the
    // nodes were added.
    EXPECT_FALSE(streams.at("camera").producer);
    EXPECT_EQ(streams.at("camera").consumers, std::vector<std::size_t>{0});
    EXPECT_EQ(streams.at("x").producer, 0u);
    EXPECT_EQ(streams.at("x").producerPort, "out");
    EXPECT_EQ(streams.at("x").consumers, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(streams.at("${sink}").producer, 2u);
    // The lookup is by value: a node with the same name and type but none of the stored node's
    // bindings is not found.
    EXPECT_EQ(config.getNodeIndex(config.getNodes()[2]), 2);
    EXPECT_EQ(config.getNodeIndex(kvo::NodeConfig("a", "ChecksPass")), -1);
}

// normalize prefixes each node name and writes the applied parameter values into its bindings and
// options.
TEST(Normalize, WritesAppliedValuesInAndLeavesTheConfigurationWholeOnARefusedName) {
    kvo::PipelineConfig config;
    config.addNode(node("a", "ChecksCount", {{"in", "${src}"}}, {{"n", "out"}}, {{"limit", "${limit}"}}));
    config.applyParameters({{"src", "camera"}, {"limit", "3"}});
    config.normalize("use.");
    const kvo::NodeConfig& a = config.getNodes().at(0);
    EXPECT_EQ(a.getName(), "use.a");
    EXPECT_EQ(a.getInputs().at("in"), "camera");
    EXPECT_EQ(a.getOptions().at("limit"), "3");
    // '/' may not appear in a node name, so this prefix is refused; the next check shows the
    // refusal changes no name at all, not even partly.
    EXPECT_THROW(config.normalize("bad/"), kvo::Exception);
    EXPECT_EQ(config.getNodes().at(0).getName(), "use.a");
}

// The kinds are compared as plain integers, and the order of the list matters as well as its
// contents.
TEST(Validator, EachProblemIsFoundWithItsKindNodeAndPort) {
    describeTypes();
    const struct {
        const char* what;
        std::vector<kvo::NodeConfig> nodes;
        std::vector<Finding> expected;
        bool valid;
    } cases[] = {
        {"clean",
         {node("a", "ChecksPass", {{"in", "cam"}}, {{"out", "x"}}),
          node("b", "ChecksCount", {{"in", "x"}}, {}, {{"limit", "2"}})},
         {},
         true},
        {"unknown type and ports",
         {node("a", "Nope", {}, {{"out", "x"}}), node("b", "ChecksPass", {{"inn", "x"}}, {{"outt", "y"}})},
         {{10, "a", ""}, {3, "b", "inn"}, {12, "b", "in"}, {5, "b", "outt"}, {6, "b", ""}, {9, "", ""}},
         false},
        {"options",
         {node("a", "ChecksPass", {{"in", "${cam}"}}, {{"out", "x"}}, {{"size", "1"}}),
          node("b", "ChecksCount", {{"in", "x"}}, {}, {{"limit", "many"}}),
          node("c", "ChecksCount", {{"in", "x"}}, {})},
         {{4, "a", "size"}, {8, "b", "limit"}, {15, "c", "limit"}},
         false},
        {"streams",
         {node("a", "ChecksPass", {{"in", "y"}}, {{"out", "x"}}),
          node("b", "ChecksPass", {{"in", "x"}}, {{"out", "y"}}),
          node("c", "ChecksCount", {{"in", "x"}}, {{"n", "x"}}, {{"limit", "1"}}),
          node("e", "ChecksCount", {{"in", "x"}}, {{"n", "m"}}, {{"limit", "1"}}),
          node("d", "ChecksPass", {{"in", "m"}}, {{"out", "-"}})},
         {{11, "c", "n"}, {16, "d", "in"}, {9, "", ""}, {13, "a", ""}, {13, "b", ""}},
         false},
        {"a node reading itself, and a reader after a cycle that is on none",
         {node("s", "ChecksPass", {{"in", "s1"}}, {{"out", "s1"}}),
          node("a", "ChecksPass", {{"in", "y"}}, {{"out", "x"}}),
          node("b", "ChecksPass", {{"in", "x"}}, {{"out", "y"}}),
          node("d", "ChecksPass", {{"in", "x"}}, {{"out", "-"}})},
         {{6, "s", ""}, {9, "", ""}, {13, "s", ""}, {13, "a", ""}, {13, "b", ""}},
         false},
        {"one node writing a stream twice",
         {node("a", "ChecksSplit", {{"in", "cam"}}, {{"also", "x"}, {"out", "x"}}),
          node("b", "ChecksPass", {{"in", "x"}}, {{"out", "-"}})},
         {{11, "a", "out"}},
         false},
        {"only warnings", {node("a", "ChecksPass", {{"in", "${cam}"}}, {{"out", "x"}})}, {{6, "a", ""}}, true},
    };
    // Each case gets a fresh configuration, so nodes from one case never reach the next.
    for (const auto& c : cases) {
        kvo::PipelineConfig config;
        for (const auto& n : c.nodes) config.addNode(n);
        // Only the cases that reference "${cam}" are changed by this; a parameter that no node
        // uses is allowed.
        config.applyParameters({{"cam", "cam"}});
        // Exposing "cam" as an input lets the "clean" case read "cam" with no node writing it and
        // still have no finding; a capacity of 0 stands for the default capacity.
        config.exposeInputStream("cam", 0);
        bool valid = false;
        // In the validator's order: node checks, then streams, then cycles.
        EXPECT_EQ(findings(config, valid), c.expected) << c.what;
        // The "only warnings" case expects one finding and still valid == true, so validity
        // depends on the kind of each finding and not on whether the list is empty.
        EXPECT_EQ(valid, c.valid) << c.what;
    }
}

// "sink" has no outputs and "shown" writes an exposed stream, so both stay; "dead2" writes "z",
// which nothing reads, and "dead1" writes "y", which only "dead2" reads.
TEST(Optimise, RemovesWritersNobodyReadsUntilNoneIsLeftAndKeepsSinksAndExposedOutputs) {
    describeTypes();
    kvo::PipelineConfig config;
    config.addNode(node("src", "ChecksPass", {{"in", "cam"}}, {{"out", "x"}}));
    config.addNode(node("dead1", "ChecksPass", {{"in", "x"}}, {{"out", "y"}}));
    config.addNode(node("dead2", "ChecksPass", {{"in", "y"}}, {{"out", "z"}}));
    config.addNode(node("sink", "ChecksCount", {{"in", "x"}}, {}));
    config.addNode(node("shown", "ChecksPass", {{"in", "x"}}, {{"out", "result"}}));
    config.exposeOutputStream("result", 0);
    // Removing "dead2" is what leaves "y" unread, so the count reaches 2 only because the pass
    // repeats until nothing more is removed; a single pass would remove just 1.
    EXPECT_EQ(kvo::optimisePipeline(config), 2u);
    std::vector<std::string> names;
    // Iterating the configuration yields its nodes in their stored order, which removal keeps.
    for (const auto& n : config) names.push_back(n.getName());
    EXPECT_EQ(names, (std::vector<std::string>{"src", "sink", "shown"}));
}

// Each test gets its own folder named after the process id, so test processes running side by side
// do not share files; TearDown deletes the folder and everything in it.
class Descriptions : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kvo-descriptions-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // anything reads the file.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    fs::path dir_;
};

TEST_F(Descriptions, NodeDefinitionFilesAndSubpipelineFilesBecomeKnownTypes) {
    write("Resize.node",
          "type: DescResize\ninputs:\n  image: image\noutputs:\n  small: {type: image}\n"
          "options:\n  width: {kind: integer, default: \"64\"}\n");
    write("Broken.node", "type: DescBroken\ninputs:\n  image: picture\n");
    write("DescTwice.yaml",
          "nodes:\n  - type: DescResize\n    inputs: {image: \"${in}\"}\n"
          "    outputs: {small: \"${out}\"}\n    options: {width: \"${w}\"}\n");
    // Building the factory scans the folder for both languages; the factory is a temporary, but
    // what it registers is still there in the registry singleton afterwards.
    kvo::DynamicNodeFactory(
        {{kvo::NodeLanguage::Declarative, {dir_.string()}}, {kvo::NodeLanguage::Definition, {dir_.string()}}});
    const auto resize = kvo::NodeRegistry::instance().describe("DescResize");
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->outputs.at("small").type, kvo::VariantType::Image);
    EXPECT_EQ(resize->options.at("width").defaultValue, "64");
    // The broken file is left out of the registry, and the files beside it are still registered.
    EXPECT_FALSE(kvo::NodeRegistry::instance().describe("DescBroken"));
    const auto twice = kvo::NodeRegistry::instance().describe("DescTwice");
    ASSERT_TRUE(twice);
    // "${in}" is bound to DescResize's "image" port, so the subpipeline's input takes that port's
    // Image type.
    EXPECT_EQ(twice->inputs.at("in").type, kvo::VariantType::Image);
    EXPECT_TRUE(twice->inputs.at("in").required);
    EXPECT_TRUE(twice->outputs.contains("out"));
    EXPECT_TRUE(twice->options.contains("w"));
    try {
        kvo::readNodeDefinition((dir_ / "Broken.node").string());
        ADD_FAILURE() << "a port of an unknown type was read";
    } catch (const kvo::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Broken.node': line 3: "), std::string::npos) << e.what();
    }
}

// Building the subpipeline's ports needs ChecksPass, so describeTypes must run before
// registerDependenciesOf.
TEST_F(Descriptions, SubpipelinesAConfigurationUsesAreDescribedFromItsDefinitionPaths) {
    write("DescInner.yaml",
          "nodes:\n  - type: ChecksPass\n    inputs: {in: \"${frames}\"}\n"
          "    outputs: {out: \"${result}\"}\n");
    describeTypes();
    kvo::PipelineConfig config;
    config.addNode(node("use", "DescInner", {{"frames", "x"}}, {}));
    config.addSearchPath(kvo::NodeLanguage::Definition, dir_.string());
    // Adding a search path on its own registers nothing; the type becomes known only once the
    // configuration's dependencies are registered.
    EXPECT_FALSE(kvo::NodeRegistry::instance().describe("DescInner"));
    kvo::NodeRegistry::instance().registerDependenciesOf(config);
    const auto inner = kvo::NodeRegistry::instance().describe("DescInner");
    ASSERT_TRUE(inner);
    // "frames" and "result" take their Image types from ChecksPass's "in" and "out", the ports
    // their references are bound to.
    EXPECT_EQ(inner->inputs.at("frames").type, kvo::VariantType::Image);
    EXPECT_EQ(inner->outputs.at("result").type, kvo::VariantType::Image);
}

}  // namespace
