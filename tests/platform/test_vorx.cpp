// The plug-in interface called directly: copies, refusals, disabling, value texts and the journal.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/vorx/VORX.hpp"
#include "tests/support/LogCapture.h"

using kvo::VORX;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Texts in buffers of their own, overwritten and freed once a call returns,
// so only a copy can still hold them.
class Scratch {
public:
    // Each call keeps its own heap copy of the text and returns a pointer into it; the unique_ptr
    // keeps every string at a fixed address while the vector grows, so earlier pointers stay valid
    // until wipe.
    const char* operator()(const std::string& text) {
        texts_.push_back(std::make_unique<std::string>(text));
        return texts_.back()->c_str();
    }
    // Overwrites every kept text with '#' of the same length before releasing it, so a callee that
    // kept a pointer instead of copying would no longer see the text it was given.
    void wipe() {
        for (auto& t : texts_) t->assign(t->size(), '#');
        texts_.clear();
    }

private:
    std::vector<std::unique_ptr<std::string>> texts_;
};

// Registers a one-node graph: TestAdd from ${in} to ${out} with option `add`.
void registerAdd(const char* name, const char* add) {
    // The node handle is freed as soon as it is added and the config as soon as it is registered,
    // so the registered graph must be the registry's own copy of both.
    kvo::PipelineConfig* config = VORX::newPipelineConfig();
    kvo::NodeConfig* node = VORX::newNodeConfig("TestAdd");
    VORX::connectInput(node, "in", "${in}");
    VORX::connectOutput(node, "out", "${out}");
    VORX::setOption(node, "add", add);
    VORX::addNodeToConfig(config, node);
    VORX::freeNodeConfig(node);
    VORX::registerSubpipeline(config, name);
    VORX::freePipelineConfig(config);
}

// TearDown turns the journal off and unsets the disabled-list variable, so neither a test's
// journal nor its environment reaches the next test.
class Vorx : public ::testing::Test {
protected:
    void TearDown() override {
        VORX::setJournal(false);
        ::unsetenv(VORX::kDisabledVariable);
    }
};

}  // namespace

// Every text passed in comes from Scratch and is wiped only after all handles are freed, so the
// checks below pass only if registration copied each text rather than pointing at it.
TEST_F(Vorx, TheRegisteredGraphIsACopyThatOutlivesEveryHandleAndText) {
    Scratch text;
    kvo::PipelineConfig* config = VORX::newPipelineConfig();
    kvo::NodeConfig* node = VORX::newNodeConfig(text("DatabaseDeleteFeatures"));
    VORX::connectInput(node, text("foreignKey"), text("${id}"));
    VORX::setOption(node, text("dbTable"), text("${dbTable}"));
    // The option given as a quoted empty text is expected back as empty (see the options check
    // below), so values are unquoted on the way in.
    VORX::setOption(node, text("dbPassword"), text("\"\""));
    VORX::addNodeToConfig(config, node);
    VORX::freeNodeConfig(node);
    kvo::NodeConfig* second = VORX::newNodeConfig(text("TestAdd"));
    VORX::connectOutput(second, text("out"), text("${sum}"));
    VORX::addNodeToConfig(config, second);
    VORX::freeNodeConfig(second);
    VORX::setDefaultParameter(config, text("sum"), text("-"));
    VORX::registerSubpipeline(config, text("TestVorxCopy"));
    VORX::freePipelineConfig(config);
    // From here on, no buffer passed to the interface still holds its text, and no handle is live.
    text.wipe();

    const auto graph = kvo::NodeRegistry::instance().findSubpipeline("TestVorxCopy");
    ASSERT_TRUE(graph);
    ASSERT_EQ(graph->getNodes().size(), 2u);
    const kvo::NodeConfig& first = graph->getNodes()[0];
    // newNodeConfig takes only a type, so the name is given by the interface; the first node added
    // is expected to be called node1.
    EXPECT_EQ(first.getName(), "node1");
    EXPECT_EQ(first.getType(), "DatabaseDeleteFeatures");
    EXPECT_EQ(first.getInputs(), (std::map<std::string, std::string>{{"foreignKey", "${id}"}}));
    // std::map compares in key order, so the expected map lists dbPassword before dbTable whatever
    // order setOption was called in.
    EXPECT_EQ(first.getOptions(), (std::map<std::string, std::string>{{"dbPassword", ""}, {"dbTable", "${dbTable}"}}));
    EXPECT_EQ(graph->getNodes()[1].getOutputs(), (std::map<std::string, std::string>{{"out", "${sum}"}}));
    EXPECT_EQ(graph->getDefaultParameters(), (std::map<std::string, std::string>{{"sum", "-"}}));
}

// Quoted values lose one level of quotes, with backslash escapes resolved in double quotes and
// doubled single quotes made one; a text that is not a single whole quoted value, such as an
// unterminated one, two quoted parts, or a closing quote escaped by a backslash, is kept exactly
// as given.
TEST_F(Vorx, ValueTextsReadAsPipelineFilesReadThem) {
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {
        {"\"\"", ""},
        {"''", ""},
        {"'a b'", "a b"},
        {"\"tab\\there\"", "tab\there"},
        {"\"#not a comment\"", "#not a comment"},
        {"[256, 256]", "[256, 256]"},
        {"{}", "{}"},
        {"0x000000", "0x000000"},
        {"${frontalAngle}", "${frontalAngle}"},
        {"-", "-"},
        {"", ""},
        {"\"unterminated", "\"unterminated"},
        {"\"a\" and \"b\"", "\"a\" and \"b\""},
        {"\"", "\""},
        {"\"a\\\"\"", "a\""},
        {"'it''s'", "it's"},
        {"'a' 'b'", "'a' 'b'"},
        {"\"a\\\"", "\"a\\\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Each case builds and registers its own config, so the option and the default parameter
        // are both checked against the same stored text.
        kvo::PipelineConfig* config = VORX::newPipelineConfig();
        kvo::NodeConfig* node = VORX::newNodeConfig("TestAdd");
        VORX::setOption(node, "add", c.given);
        VORX::addNodeToConfig(config, node);
        VORX::setDefaultParameter(config, "p", c.given);
        // &c - cases is the case's index, e.g. 0 for the first, so each case registers under its
        // own name; a repeated name would keep the first graph, and the checks would read an
        // earlier case's value.
        const std::string name = "TestVorxValue" + std::to_string(&c - cases);
        VORX::registerSubpipeline(config, name.c_str());
        // Here the node is freed only after registration, and the checks below still find the
        // copied values.
        VORX::freeNodeConfig(node);
        VORX::freePipelineConfig(config);
        const auto graph = kvo::NodeRegistry::instance().findSubpipeline(name);
        ASSERT_TRUE(graph);
        // at() throws if the option was dropped, so a missing key fails the test instead of
        // comparing an empty text.
        EXPECT_EQ(graph->getNodes()[0].getOptions().at("add"), c.stored);
        EXPECT_EQ(graph->getDefaultParameters().at("p"), c.stored);
    }
}

// Handles the interface never made (objects on the stack) and null handles must be refused, and
// the foreign objects must be left exactly as they were, as the checks after the loops show.
TEST_F(Vorx, NullStaleAndForeignHandlesAreRefusedWithoutBeingTouched) {
    vexa::test::LogCapture log;
    kvo::NodeConfig foreignNode("x", "TestAdd");
    kvo::PipelineConfig foreignConfig;
    // A null or empty node type yields no handle at all.
    EXPECT_EQ(VORX::newNodeConfig(nullptr), nullptr);
    EXPECT_EQ(VORX::newNodeConfig(""), nullptr);
    for (kvo::NodeConfig* node : {static_cast<kvo::NodeConfig*>(nullptr), &foreignNode}) {
        VORX::connectInput(node, "in", "v");
        VORX::connectOutput(node, "out", "w");
        VORX::setOption(node, "add", "1");
        VORX::freeNodeConfig(node);
    }
    for (kvo::PipelineConfig* config : {static_cast<kvo::PipelineConfig*>(nullptr), &foreignConfig}) {
        // A null node is passed along with each null or foreign config, so both arguments are
        // refused together.
        VORX::addNodeToConfig(config, nullptr);
        VORX::setDefaultParameter(config, "a", "1");
        VORX::registerSubpipeline(config, "TestVorxNeverA");
        VORX::freePipelineConfig(config);
    }
    // The foreign config and node stay empty, so no call wrote into objects it did not create.
    EXPECT_TRUE(foreignConfig.empty());
    EXPECT_TRUE(foreignNode.getInputs().empty() && foreignNode.getOptions().empty());

    // A node freed twice, and used after its free: its configuration is faulty and never registered.
    log.clear();
    kvo::PipelineConfig* config = VORX::newPipelineConfig();
    kvo::NodeConfig* node = VORX::newNodeConfig("TestAdd");
    // After the first free, the handle is stale: the second free, the connectInput and the
    // addNodeToConfig below are all uses of a freed node.
    VORX::freeNodeConfig(node);
    VORX::freeNodeConfig(node);
    VORX::connectInput(node, "in", "v");
    // Adding the stale node marks this live config faulty, so the registration below is refused
    // and logged; the config is then also freed twice.
    VORX::addNodeToConfig(config, node);
    VORX::registerSubpipeline(config, "TestVorxNeverB");
    VORX::freePipelineConfig(config);
    VORX::freePipelineConfig(config);
    // NeverA was only ever given null or foreign configs, so it cannot exist either.
    EXPECT_FALSE(kvo::NodeRegistry::instance().findSubpipeline("TestVorxNeverA"));
    EXPECT_FALSE(kvo::NodeRegistry::instance().findSubpipeline("TestVorxNeverB"));
    EXPECT_TRUE(
        log.contains("VORX.registerSubpipeline: TestVorxNeverB is not registered: the configuration is faulty"));
}

// Each case makes one TestAdd node, applies one fault through build, then registers; problem is
// the text the log must contain, and an empty config is tried last.
TEST_F(Vorx, ConfigurationsWithAFaultOrWithoutANameAreNotRegistered) {
    vexa::test::LogCapture log;
    const struct {
        const char* name;
        void (*build)(kvo::PipelineConfig*, kvo::NodeConfig*);
        const char* problem;
    } cases[] = {
        {"TestVorxReadsDiscard", [](kvo::PipelineConfig*, kvo::NodeConfig* n) { VORX::connectInput(n, "in", "-"); },
         "cannot read the discard stream"},
        {"TestVorxNullPort", [](kvo::PipelineConfig*, kvo::NodeConfig* n) { VORX::setOption(n, nullptr, "1"); },
         "setOption with a null text"},
        {"TestVorxBadDefault",
         [](kvo::PipelineConfig* c, kvo::NodeConfig*) { VORX::setDefaultParameter(c, "not a name", "1"); },
         "malformed parameter name"},
        {"TestVorxHalfReference", [](kvo::PipelineConfig*, kvo::NodeConfig* n) { VORX::setOption(n, "add", "x${y}"); },
         "is not a parameter reference"},
        {"bad name!", [](kvo::PipelineConfig*, kvo::NodeConfig*) {}, "is not a plain name"},
        {"TestAdd", [](kvo::PipelineConfig*, kvo::NodeConfig*) {}, "the name is taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        kvo::PipelineConfig* config = VORX::newPipelineConfig();
        kvo::NodeConfig* node = VORX::newNodeConfig("TestAdd");
        // build runs before the node is added, so a fault set on the node has to reach the config
        // through addNodeToConfig for the registration to be refused.
        c.build(config, node);
        VORX::addNodeToConfig(config, node);
        VORX::freeNodeConfig(node);
        // "TestAdd" is a node type name, and the expected log says the name is taken, so
        // sub-pipeline names are refused when they clash with a node type too.
        VORX::registerSubpipeline(config, c.name);
        VORX::freePipelineConfig(config);
        EXPECT_FALSE(kvo::NodeRegistry::instance().findSubpipeline(c.name));
        EXPECT_TRUE(log.contains(c.problem)) << log.text();
    }
    // A config with no nodes is not registered either; no log text is checked for it.
    kvo::PipelineConfig* empty = VORX::newPipelineConfig();
    VORX::registerSubpipeline(empty, "TestVorxEmpty");
    VORX::freePipelineConfig(empty);
    EXPECT_FALSE(kvo::NodeRegistry::instance().findSubpipeline("TestVorxEmpty"));
}

// Both registrations use the same name; the later one is refused with a log line, and the graph
// keeps option add at "1".
TEST_F(Vorx, ASecondRegistrationUnderOneNameLeavesTheFirst) {
    vexa::test::LogCapture log;
    registerAdd("TestVorxTwice", "1");
    registerAdd("TestVorxTwice", "2");
    const auto graph = kvo::NodeRegistry::instance().findSubpipeline("TestVorxTwice");
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->getNodes()[0].getOptions().at("add"), "1");
    EXPECT_TRUE(log.contains("NodeRegistry.registerSubpipeline: TestVorxTwice is already registered"));
}

// The list is comma separated with spaces and tabs around entries ignored; names match exactly and
// by case, so Purgil2 and purgil do not disable Purgil; empty entries are skipped; an unset or
// empty list disables nothing; a null name counts as disabled.
TEST_F(Vorx, TheEnvironmentListsDisabledSubpipelines) {
    const struct {
        const char* list;  // null: unset
        const char* name;
        bool disabled;
    } cases[] = {
        {nullptr, "Purgil", false},          {"", "Purgil", false},
        {"Purgil", "Purgil", true},          {"Arbiton, Purgil ,Vantor", "Purgil", true},
        {" \tPurgil\t ", "Purgil", true},    {"Purgil2,purgil", "Purgil", false},
        {"Arbiton,,Vantor", "Vantor", true}, {"Purgil", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list ? c.list : "(unset)") + " / " + (c.name ? c.name : "(null)"));
        // setenv with overwrite 1 replaces the previous case's list.
        if (c.list) {
            ::setenv(VORX::kDisabledVariable, c.list, 1);
        } else {
            ::unsetenv(VORX::kDisabledVariable);
        }
        EXPECT_EQ(VORX::checkDisabledVORXs(c.name), c.disabled);
    }
}

// Turning the journal on starts it empty and numbers handles from 1 in order of creation; texts
// are quoted with inner quotes escaped, null arguments appear as null, a freed handle appears as
// node ?, and calls made after the journal is turned off are not recorded.
TEST_F(Vorx, TheJournalNumbersHandlesAndQuotesTexts) {
    registerAdd("TestVorxBeforeJournal", "1");
    VORX::setJournal(true);
    // Empty even though registerAdd just made calls, since those came before the journal was on.
    EXPECT_TRUE(VORX::journal().empty());
    EXPECT_FALSE(VORX::checkDisabledVORXs("Some\"Name"));
    kvo::PipelineConfig* config = VORX::newPipelineConfig();
    kvo::NodeConfig* a = VORX::newNodeConfig("TestAdd");
    kvo::NodeConfig* b = VORX::newNodeConfig("TestAdd");
    VORX::connectInput(b, "in", "${in}");
    VORX::setOption(b, "add", "\"\"");
    VORX::freeNodeConfig(a);
    // a is used after its free, which the journal records as node ? instead of node 1.
    VORX::addNodeToConfig(config, a);
    VORX::setDefaultParameter(nullptr, "x", nullptr);
    VORX::freeNodeConfig(b);
    VORX::freePipelineConfig(config);
    VORX::setJournal(false);
    // Made with the journal off, so it is absent from the expected list, which ends at
    // freePipelineConfig.
    VORX::checkDisabledVORXs("after");
    EXPECT_THAT(VORX::journal(),
                ElementsAre(R"(checkDisabledVORXs("Some\"Name") -> false)", "newPipelineConfig() -> config 1",
                            R"(newNodeConfig("TestAdd") -> node 1)", R"(newNodeConfig("TestAdd") -> node 2)",
                            R"(connectInput(node 2, "in", "${in}"))", R"(setOption(node 2, "add", "\"\""))",
                            "freeNodeConfig(node 1)", "addNodeToConfig(config 1, node ?)",
                            R"(setDefaultParameter(null, "x", null))", "freeNodeConfig(node 2)",
                            "freePipelineConfig(config 1)"));
}
