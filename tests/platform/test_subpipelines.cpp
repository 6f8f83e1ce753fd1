// Sub-pipelines as node types: the parameters their graphs offer, how a use binds them, and unknown types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/Pipeline.hpp"
#include "kvo/engine/SubpipelineParameters.hpp"
#include "tests/platform/engineTestNodes.h"
#include "tests/support/WorkCost.h"

using ::testing::HasSubstr;
using IntList = std::vector<std::int32_t>;

namespace {

// ${in} -> first -> ${middle} -> second -> ${out}; ${middle} is an output
// that the graph reads too, left to "-" by default.
const char* const kChain = R"(
parameters:
  middle: "-"
  step: "1"
  unused: "7"
nodes:
  - { name: first, type: TestAdd, inputs: { in: "${in}" }, outputs: { out: "${middle}" }, options: { add: "${step}" } }
  - { name: second, type: TestAdd, inputs: { in: "${middle}" }, outputs: { out: "${out}" }, options: { add: "100" } }
)";

kvo::PipelineConfig chain() { return kvo::PipelineConfig::parse(kChain, "chain"); }

void registerChainOnce() {
    static const bool registered = kvo::NodeRegistry::instance().registerSubpipeline("TestChain", chain());
    ASSERT_TRUE(registered);
}

// A pipeline counting 0, 1 into the stream "v", then `use`; exposes `outputs`.
kvo::PipelineConfig using_(const std::string& use, std::initializer_list<const char*> outputs) {
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(
        "nodes:\n  - { name: count, type: TestCounter, outputs: { value: v }, options: { count: '2' } }\n  - " + use +
            "\n",
        "user");
    for (const char* o : outputs) config.exposeOutputStream(o, 0);
    return config;
}

// Sub-pipelines "<prefix>0" .. "<prefix><levels - 1>": each runs the next
// `uses` times in a chain from ${in} to ${out}; the last is one TestAdd.
void registerNesting(const std::string& prefix, int levels, int uses) {
    for (int level = 0; level < levels; ++level) {
        const bool last = level == levels - 1;
        const int count = last ? 1 : uses;
        kvo::PipelineConfig graph;
        for (int i = 0; i < count; ++i) {
            kvo::NodeConfig node("n" + std::to_string(i), last ? "TestAdd" : prefix + std::to_string(level + 1));
            node.connectInput("in", i == 0 ? "${in}" : "s" + std::to_string(i));
            node.connectOutput("out", i == count - 1 ? "${out}" : "s" + std::to_string(i + 1));
            graph.addNode(node);
        }
        ASSERT_TRUE(kvo::NodeRegistry::instance().registerSubpipeline(prefix + std::to_string(level), graph));
    }
}

std::string buildError(const kvo::PipelineConfig& config) {
    try {
        kvo::Pipeline pipeline(config, false);
    } catch (const kvo::Exception& e) {
        return e.what();
    }
    return "built";
}

}  // namespace

TEST(Subpipelines, ParametersTakeTheirRoleFromTheGraph) {
    const kvo::SubpipelineParameters parameters = kvo::subpipelineParameters(chain());
    using Defaults = kvo::SubpipelineParameters::Defaults;
    EXPECT_EQ(parameters.inputs, (Defaults{{"in", std::nullopt}}));
    EXPECT_EQ(parameters.outputs, (Defaults{{"middle", "-"}, {"out", std::nullopt}}));
    EXPECT_EQ(parameters.options, (Defaults{{"step", "1"}}));
}

TEST(Subpipelines, AnOutputLeftToDiscardIsStillReadInsideEachUse) {
    registerChainOnce();
    // Two uses: neither binds "middle", and each keeps its own inner stream.
    kvo::Pipeline pipeline(using_("{ name: a, type: TestChain, inputs: { in: v }, outputs: { out: r } }\n"
                                  "  - { name: b, type: TestChain, inputs: { in: r }, outputs: { out: r2 } }",
                                  {"r", "r2"}),
                           false);
    pipeline.start();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(pipeline.readOutput<IntList>("r"), IntList{i + 101});
        EXPECT_EQ(pipeline.readOutput<IntList>("r2"), IntList{i + 202});
    }
    pipeline.wait();

    // Bound, the same output is a stream of the using pipeline.
    kvo::Pipeline bound(
        using_("{ name: a, type: TestChain, inputs: { in: v }, outputs: { out: r, middle: m } }", {"m", "r"}), false);
    bound.start();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(bound.readOutput<IntList>("m"), IntList{i + 1});
        EXPECT_EQ(bound.readOutput<IntList>("r"), IntList{i + 101});
    }
    bound.wait();
}

TEST(Subpipelines, APortBindsOnlyAParameterOfItsOwnRole) {
    registerChainOnce();
    const struct {
        const char* use;
        const char* problem;
    } cases[] = {
        {"{ name: a, type: TestChain, inputs: { in: v, middle: v }, outputs: { out: r } }",
         "node 'a': sub-pipeline 'TestChain' takes 'middle' as an output, not as an input"},
        {"{ name: a, type: TestChain, inputs: { in: v }, outputs: { out: r, step: s } }",
         "sub-pipeline 'TestChain' takes 'step' as an option, not as an output"},
        {"{ name: a, type: TestChain, inputs: { in: v }, outputs: { out: r }, options: { in: '3' } }",
         "sub-pipeline 'TestChain' takes 'in' as an input, not as an option"},
        {"{ name: a, type: TestChain, inputs: { in: v }, outputs: { out: r }, options: { unused: '3' } }",
         "sub-pipeline 'TestChain' has no parameter 'unused' (bound as an option)"},
        {"{ name: a, type: TestChain, outputs: { out: r } }", "sub-pipeline 'TestChain' needs parameter 'in'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.use);
        EXPECT_THAT(buildError(using_(c.use, {"r"})), HasSubstr(c.problem));
    }
}

TEST(Subpipelines, EveryUnknownNodeTypeIsNamedWithItsFirstNode) {
    kvo::PipelineConfig inner;
    for (const char* type : {"TestNoSuchA", "TestAdd", "TestNoSuchB", "TestNoSuchA"}) {
        kvo::NodeConfig node("", type);
        node.connectInput("in", "${in}");
        inner.addNode(node);
    }
    ASSERT_TRUE(kvo::NodeRegistry::instance().registerSubpipeline("TestLacking", inner));
    EXPECT_THAT(
        buildError(using_("{ name: a, type: TestLacking, inputs: { in: v } }\n  - { name: z, type: TestNoSuchC }", {})),
        HasSubstr("pipeline user: 3 unknown node types: 'TestNoSuchA' (node 'a/node1'), "
                  "'TestNoSuchB' (node 'a/node3'), 'TestNoSuchC' (node 'z')"));
    EXPECT_THAT(buildError(using_("{ name: z, type: TestNoSuchC }", {})),
                HasSubstr("pipeline user: node 'z': unknown node type 'TestNoSuchC'"));
}

TEST(Subpipelines, ANestingThatMultipliesPastTheNodeLimitIsRefusedAtTheLimit) {
    // Ten uses a level: a million nodes in seven levels, a hundred thousand in six; two levels make ten, and build.
    registerNesting("TestTenfold", 7, 10);
    registerNesting("TestSmallTenfold", 2, 10);
    EXPECT_EQ(buildError(using_("{ name: a, type: TestSmallTenfold0, inputs: { in: v }, outputs: { out: r } }", {"r"})),
              "built");
    // Twice the limit (with the counting node, 'a' already reaches it), and ten times.
    const kvo::PipelineConfig twice = using_(
        "{ name: a, type: TestTenfold1, inputs: { in: v }, outputs: { out: m } }\n"
        "  - { name: b, type: TestTenfold1, inputs: { in: m }, outputs: { out: r } }",
        {"r"});
    const kvo::PipelineConfig tenfold =
        using_("{ name: a, type: TestTenfold0, inputs: { in: v }, outputs: { out: r } }", {"r"});
    const auto refuse = [](const kvo::PipelineConfig& config, const std::string& type) {
        const std::string refusal = "node 'a' of type '" + type + "' takes the pipeline past 100000 nodes";
        EXPECT_THAT(buildError(config), HasSubstr(refusal));
        // Drawing tools walk the same nesting when they describe its types.
        try {
            kvo::NodeRegistry::instance().registerDependenciesOf(config);
            ADD_FAILURE() << "registerDependenciesOf took the nesting";
        } catch (const kvo::Exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(refusal));
        }
    };
    // Stopped at the limit, either costs the same; expanded to its end, the larger costs five times as much.
    const double growth =
        vexa::test::costRatio([&] { refuse(twice, "TestTenfold1"); }, [&] { refuse(tenfold, "TestTenfold0"); });
    EXPECT_LT(growth, 2.0);
}

TEST(Subpipelines, DescribingAPipelineCountsEveryNodeAgainstTheLimit) {
    kvo::PipelineConfig flat;
    for (std::size_t i = 0; i < kvo::kMaxExpandedNodes; ++i) flat.addNode(kvo::NodeConfig("", "TestAdd"));
    EXPECT_NO_THROW(kvo::NodeRegistry::instance().registerDependenciesOf(flat));
    flat.addNode(kvo::NodeConfig("", "TestAdd"));
    try {
        kvo::NodeRegistry::instance().registerDependenciesOf(flat);
        ADD_FAILURE() << "one node past the limit was taken";
    } catch (const kvo::Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("node 'node100001' of type 'TestAdd' takes the pipeline past 100000 nodes"));
    }
}
TEST(Subpipelines, APipelineAtTheNodeLimitBuildsInLinearTimeAndOneNodeMoreIsRefused) {
    // Each node reads what the next one in the file writes: the order is the file's reversed,
    // which a scan for the first ready node per step made quadratic.
    const auto reversedChain = [](std::size_t count) {
        kvo::PipelineConfig chain;
        for (std::size_t i = 0; i < count; ++i) {
            kvo::NodeConfig node("", "TestAdd");
            node.connectInput("in", "s" + std::to_string(i + 1));
            node.connectOutput("out", "s" + std::to_string(i));
            chain.addNode(node);
        }
        chain.exposeInputStream("s" + std::to_string(count), 0);
        chain.exposeOutputStream("s0", 0);
        return chain;
    };
    const kvo::PipelineConfig quarter = reversedChain(kvo::kMaxExpandedNodes / 4);
    kvo::PipelineConfig full = reversedChain(kvo::kMaxExpandedNodes);
    // Four times the nodes cost four to five times as much (caches fill); the scan made it over twelve.
    const double growth = vexa::test::costRatio([&] { EXPECT_EQ(buildError(quarter), "built"); },
                                                [&] { EXPECT_EQ(buildError(full), "built"); });
    EXPECT_LT(growth, 8.0);

    full.addNode(kvo::NodeConfig("last", "TestCounter"));
    EXPECT_THAT(buildError(full), HasSubstr("node 'last' of type 'TestCounter' takes the pipeline past 100000 nodes"));
}
