// Nodes opened before the first pass and closed after the last; node types registering themselves.
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/Pipeline.hpp"
#include "kvo/log/charge.hpp"
#include "tests/platform/engineTestNodes.h"
#include "tests/support/HangGuard.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using vexa::test::takeLifecycleEvents;

namespace {

// A TestCounter feeding a chain of TestLifecycle nodes named a, b, c, ...,
// each with the options given for it.
kvo::Pipeline lifecycleChain(const std::string& counterOptions, const std::vector<std::string>& chainOptions) {
    // Stream names chain the nodes: the counter writes s0, and node i reads s<i> and writes
    // s<i+1>. So options {"", "x"} give a, reading s0 into s1, and b, reading s1 into s2.
    std::string text = "nodes:\n  - { name: counter, type: TestCounter, outputs: { value: s0 }, options: { " +
                       counterOptions + " } }\n";
    for (std::size_t i = 0; i < chainOptions.size(); ++i) {
        text += "  - { name: " + std::string(1, static_cast<char>('a' + i)) + ", type: TestLifecycle, inputs: { in: s" +
                std::to_string(i) + " }, outputs: { out: s" + std::to_string(i + 1) + " }, options: { " +
                chainOptions[i] + " } }\n";
    }
    // Nothing is exposed, so the run is observed only through the recorded lifecycle events and
    // the counter's pass count.
    return kvo::Pipeline(kvo::PipelineConfig::parse(text, "chain"), false);
}

// Polls until `done` holds; false after the hang guard.
template <class Done>
bool eventually(Done done) {
    // The deadline is taken once, so the whole poll, at one check per millisecond, is bounded by
    // kHangGuard.
    for (auto deadline = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
         std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class Lifecycle : public ::testing::Test {
protected:
    // Draining the events left by earlier tests makes each expected list start at this test's
    // first open.
    void SetUp() override { takeLifecycleEvents(); }
};

}  // namespace

TEST_F(Lifecycle, TheEngineThreadWritesForWhomeverStartedThePipeline) {
    kvo::Pipeline charged = lifecycleChain("count: '1'", {""});
    kvo::Pipeline own = lifecycleChain("count: '1'", {""});
    {
        // The scope ends before wait, yet every event of this run carries the key: the engine
        // thread uses the charge in force when start is called.
        const kvo::log::ChargeScope scope("key 1a2b3c4d");
        charged.start();
    }
    charged.wait();
    EXPECT_THAT(takeLifecycleEvents(),
                ElementsAre("open a for key 1a2b3c4d", "process a for key 1a2b3c4d", "finish a", "close a"));
    // Started outside any charge scope, this run's events carry no key suffix.
    own.start();
    own.wait();
    EXPECT_THAT(takeLifecycleEvents(), ElementsAre("open a", "finish a", "close a"));
}

// Identification keeps its pipeline between requests, of any client.
TEST_F(Lifecycle, ADrivenPipelineRunsEachPassForWhoeverWroteItsInput) {
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(
        "nodes:\n  - { name: a, type: TestLifecycle, inputs: { in: in }, outputs: { out: out } }\n", "driven");
    config.exposeInputStream("in", 0);
    config.exposeOutputStream("out", 0);
    kvo::Pipeline pipeline(config, false);
    {
        const kvo::log::ChargeScope scope("key 1a2b3c4d");
        pipeline.start();
    }
    using IntList = std::vector<std::int32_t>;
    // Each write runs under its client's charge, and the expected events show that charge on the
    // pass that consumes the write.
    for (const char* client : {"key 1a2b3c4d", "peer 10.0.0.7"}) {
        const kvo::log::ChargeScope scope(client);
        pipeline.writeInput("in", IntList{1});
        EXPECT_EQ(pipeline.readOutput<IntList>("out"), IntList{1});
    }
    // A stop is not an end of the run on its own, so no finish event comes before close a.
    pipeline.gracefulStop();
    pipeline.wait();
    EXPECT_THAT(takeLifecycleEvents(), ElementsAre("open a for key 1a2b3c4d", "process a for key 1a2b3c4d",
                                                   "process a for peer 10.0.0.7", "close a"));
}

TEST_F(Lifecycle, AThrowingOpenFailsTheRunBeforeAnyPassAndClosesOnlyWhatOpened) {
    // testCounterPasses counts across the whole process, so it is compared with its value here
    // rather than with zero.
    const int passesBefore = vexa::test::testCounterPasses;
    kvo::Pipeline pipeline = lifecycleChain("count: '3'", {"", "failOpen: 'true'", ""});
    pipeline.start();
    try {
        pipeline.wait();
        // Reaching this line means wait ended without reporting the open failure.
        ADD_FAILURE() << "wait returned";
    } catch (const kvo::Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("node 'b' (TestLifecycle): cannot open b"));
    }
    EXPECT_EQ(vexa::test::testCounterPasses, passesBefore);
    // Only a is closed: b's open threw, and c was never reached because opening stops at the first
    // failure.
    EXPECT_THAT(takeLifecycleEvents(), ElementsAre("open a", "open b", "close a"));
}

TEST_F(Lifecycle, OpenedNodesCloseOnceInReverseOrderAndOnlyARunThatEndsOnItsOwnIsFinished) {
    using Events = std::vector<std::string>;
    // Any ending other than the source's own closes in reverse order of opening and leaves out
    // finish.
    const Events unfinished = {"open a", "open b", "close b", "close a"};
    const struct {
        const char* ending;
        const char* counterOptions;
        bool stop;
        bool fails;
        Events events;
    } cases[] = {
        {"a source reports its end",
         "count: '2'",
         false,
         false,
         {"open a", "open b", "finish a", "finish b", "close b", "close a"}},
        {"a pass throws", "failAt: '1'", false, true, unfinished},
        {"a stop during the passes", "", true, false, unfinished},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        const int passesBefore = vexa::test::testCounterPasses;
        kvo::Pipeline pipeline = lifecycleChain(c.counterOptions, {"", ""});
        pipeline.start();
        if (c.stop) {
            // Waiting for a first pass places the stop among the passes rather than during
            // opening.
            ASSERT_TRUE(eventually([&] { return vexa::test::testCounterPasses > passesBefore; }));
            // The stop comes from another thread; joining at once keeps pipeline, captured by
            // reference, alive for the call.
            std::thread([&] { pipeline.gracefulStop(); }).join();
        }
        if (c.fails) {
            EXPECT_THROW(pipeline.wait(), kvo::Exception);
        } else {
            pipeline.wait();
        }
        EXPECT_EQ(takeLifecycleEvents(), c.events);
    }
}

TEST_F(Lifecycle, AStopDuringOpenEndsTheRunPromptlyWithoutAPass) {
    const int passesBefore = vexa::test::testCounterPasses;
    // An empty counter option gives a counter with no end, so only the stop can end this run.
    kvo::Pipeline pipeline = lifecycleChain("", {"", "blockOpen: 'true'", ""});
    pipeline.start();
    std::vector<std::string> events;
    // The two events open a and open b mean b is held inside its open; they are gathered here
    // because taking them empties the record.
    ASSERT_TRUE(eventually([&] {
        for (auto& event : takeLifecycleEvents()) events.push_back(std::move(event));
        return events.size() == 2;
    }));
    std::thread([&] { pipeline.fastStop(); }).join();
    // Waiting on another thread turns a run that never ends into a timeout after kHangGuard
    // instead of a hung test.
    auto waiter = std::async(std::launch::async, [&] { pipeline.wait(); });
    ASSERT_EQ(waiter.wait_for(vexa::test::kHangGuard), std::future_status::ready);
    waiter.get();
    for (auto& event : takeLifecycleEvents()) events.push_back(std::move(event));
    // b is closed along with a, and c, never opened, has no event.
    EXPECT_THAT(events, ElementsAre("open a", "open b", "close b", "close a"));
    EXPECT_EQ(vexa::test::testCounterPasses, passesBefore);
}

namespace {

// The factory target for the registration cases; its process is never run here.
class Idle : public kvo::Node {
public:
    bool process(const kvo::NodeInputs&, kvo::NodeOutputs&) override { return false; }
};

kvo::NodeSpecification idleContract() { return {}; }

// A describe function that throws, which registration has to take as a refusal.
kvo::NodeSpecification brokenContract() { throw std::runtime_error("no contract"); }

}  // namespace

TEST(NodeRegistration, NodeTypesArePresentOnceTheirLibraryHasLoaded) {
    const kvo::NodeRegistry& registry = kvo::NodeRegistry::instance();
    // Built into the platform library, and linked into this program.
    for (const char* type : {"VideoSource", "ScriptedDetections", "FrameStatistics", "TestCounter", "TestLifecycle"}) {
        EXPECT_TRUE(registry.hasNode(type)) << type;
    }
    // The built-in VideoSource is declared a source, which the next test checks to see that a
    // later registration did not replace it.
    EXPECT_TRUE(registry.getNodeInfo("VideoSource").nodeSpec.source);
}

TEST(NodeRegistration, WhatCannotRegisterIsLeftOutWithoutThrowing) {
    const struct {
        const char* type;
        kvo::NodeRegistration::Describe describe;
        kvo::NodeRegistration::Create create;
    } cases[] = {
        {"VideoSource", idleContract, kvo::createNode<Idle>},  // the first registration stays
        {"TestBrokenContract", brokenContract, kvo::createNode<Idle>},
        {"TestNoFactory", idleContract, nullptr},
        {nullptr, idleContract, kvo::createNode<Idle>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(no type)");
        const kvo::NodeRegistration registration(c.type, c.describe, c.create);
        // Construction must not throw; registered() reports the refusal.
        EXPECT_FALSE(registration.registered());
    }
    const kvo::NodeRegistry& registry = kvo::NodeRegistry::instance();
    // idleContract gives a default specification, so source still being set shows that the first
    // VideoSource registration stayed.
    EXPECT_TRUE(registry.getNodeInfo("VideoSource").nodeSpec.source);
    EXPECT_FALSE(registry.hasNode("TestBrokenContract"));
    EXPECT_FALSE(registry.hasNode("TestNoFactory"));

    // A well-formed registration under a new name succeeds, so the refusals above come from each
    // case's broken rule.
    const kvo::NodeRegistration added("TestIdle", idleContract, kvo::createNode<Idle>);
    EXPECT_TRUE(added.registered());
    EXPECT_TRUE(registry.hasNode("TestIdle"));
}
