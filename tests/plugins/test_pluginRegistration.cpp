// The three plug-ins as the engine loads them: their calls, disabling, and the sub-pipelines they register.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "kvo/engine/NodeLibraries.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/SubpipelineParameters.hpp"
#include "kvo/vorx/VORX.hpp"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using Defaults = kvo::SubpipelineParameters::Defaults;

namespace {

// The three plug-in names. Each one is both a library's file stem and the sub-pipeline name that
// library registers, so one list serves the disabling test for both roles.
const char* const kPlugins[] = {"Purgil", "Arbiton", "Vantor"};

// Maps a plug-in name to its shared object in the build's node library directory; "Purgil" becomes
// "<VEXA_NODE_LIBRARY_DIR>/Purgil.so".
std::string library(const std::string& plugin) { return std::string(VEXA_NODE_LIBRARY_DIR) + "/" + plugin + ".so"; }

// Splits a stream with getline, so a final line feed adds no empty last element. An empty or
// unopened stream gives an empty vector, which the golden-count assertion then catches.
std::vector<std::string> linesOf(std::istream& in) {
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What the helper printed after loading the library in a process of its own.
struct Loaded {
    // The helper's lines before its first "--" separator.
    std::vector<std::string> calls;
    // The lines after the separator; it stays empty when the helper prints no separator.
    std::vector<std::string> registered;
};

// Runs the helper named by VEXA_PLUGIN_JOURNAL on one library through popen, so the library's
// load-time registration happens in a child process and never touches this process's registry.
// Each call therefore sees the plug-in loaded first and alone. The disabled list is set for the
// child only, through env. An empty list still sets the variable, to the empty text.
Loaded loadAlone(const std::string& plugin, const std::string& disabled) {
    // With plugin "Vantor" and disabled "Purgil" the shell runs: env <variable>='Purgil'
    // '<helper>' '<dir>/Vantor.so'.
    const std::string command = "env " + std::string(kvo::VORX::kDisabledVariable) + "='" + disabled + "' '" +
                                VEXA_PLUGIN_JOURNAL + "' '" + library(plugin) + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) throw std::runtime_error("cannot run " + command);
    std::string text;
    char buffer[4096];
    // Reads the whole output in 4096-byte chunks until fread returns 0. It must be read before
    // pclose, which waits for the child to end.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    // pclose returns the child's wait status. A crash or a nonzero exit fails this expectation,
    // but the output read so far is still parsed and checked.
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::istringstream in(text);
    Loaded loaded;
    // Output goes to calls until the first "--". After that every line goes to registered, and any
    // further "--" lines are dropped.
    std::vector<std::string>* into = &loaded.calls;
    for (const std::string& line : linesOf(in)) {
        if (line == "--") {
            into = &loaded.registered;
        } else {
            into->push_back(line);
        }
    }
    return loaded;
}

}  // namespace

// Each golden file lists the exact calls a plug-in makes while loading. The line counts guard
// against reading a truncated or missing file. Being an ASSERT, a wrong count ends the whole test,
// so later plug-ins are not checked.
TEST(PluginRegistration, EachPluginMakesExactlyItsGraphsCallsAndRegistersItself) {
    const struct {
        const char* plugin;
        std::size_t calls;
    } cases[] = {{"Purgil", 13}, {"Arbiton", 104}, {"Vantor", 531}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin);
        std::ifstream golden(std::string(VEXA_SOURCE_DIR) + "/tests/plugins/" + c.plugin + ".calls");
        const std::vector<std::string> expected = linesOf(golden);
        ASSERT_EQ(expected.size(), c.calls);
        const Loaded loaded = loadAlone(c.plugin, "");
        EXPECT_EQ(loaded.calls, expected);
        // Registration must yield exactly one name, the plug-in's own, and no other.
        EXPECT_THAT(loaded.registered, ElementsAre(c.plugin));
    }
}

// The list has a blank after its first comma, so all three names must still be recognised for
// every plug-in to count as disabled.
TEST(PluginRegistration, ADisabledPluginOnlyAsksAndRegistersNothing) {
    for (const char* plugin : kPlugins) {
        SCOPED_TRACE(plugin);
        const Loaded loaded = loadAlone(plugin, "Arbiton, Purgil,Vantor");
        // A disabled plug-in makes exactly one call, asking whether its own name is disabled and
        // getting true, and makes no graph calls.
        EXPECT_THAT(loaded.calls, ElementsAre("checkDisabledVORXs(\"" + std::string(plugin) + "\") -> true"));
        EXPECT_TRUE(loaded.registered.empty());
    }
    // Disabling one leaves the others alone.
    EXPECT_EQ(loadAlone("Vantor", "Purgil").registered, std::vector<std::string>{"Vantor"});
}

// Loads every library of the directory into this process's singleton registry. IsSupersetOf lets
// other libraries there register more names.
TEST(PluginRegistration, LoadedTogetherTheyOfferTheParametersOfTheirGraphs) {
    kvo::loadNodeLibraries(VEXA_NODE_LIBRARY_DIR);
    const auto& registry = kvo::NodeRegistry::instance();
    EXPECT_THAT(registry.getSubpipelineNames(), IsSupersetOf({"Arbiton", "Purgil", "Vantor"}));

    // nullopt marks a parameter with no default. Texts such as "-" or "false" are the defaults the
    // graph declares. Each of the three lists is compared whole, so an added or missing parameter
    // fails.
    const auto none = std::nullopt;
    const struct {
        const char* plugin;
        std::size_t nodes;
        Defaults inputs, outputs, options;
    } cases[] = {
        {"Purgil", 1, {{"id", none}}, {}, {{"dbTable", none}, {"dbURL", none}}},
        {"Arbiton",
         7,
         {{"ids", none},
          {"query", none},
          {"genders", none},
          {"genderScores", none},
          {"ages", none},
          {"ageScores", none},
          {"emotionMaps", none},
          {"emotionScores", none},
          {"faceBoxes", none},
          {"frontals", none},
          {"pitches", none},
          {"rolls", none},
          {"yaws", none}},
         {{"resultIDs", none},
          {"resultGenders", "-"},
          {"resultGenderScores", "-"},
          {"resultGenderStables", "-"},
          {"resultAges", "-"},
          {"resultAgeScores", "-"},
          {"resultAgeStables", "-"},
          {"resultEmotions", "-"},
          {"resultEmotionScores", "-"},
          {"resultEmotionStables", "-"},
          {"resultEmotionMaps", "-"},
          {"resultFaceScores", "-"}},
         {{"historySize", "10"},
          {"scoreThresholdInput", "0.01"},
          {"scoreThresholdStable", "0.01"},
          {"sync", "false"},
          {"wildcardQuery", "false"}}},
        {"Vantor",
         75,
         {{"image", none}, {"box", none}, {"foundFace", none}, {"id", none}},
         {{"pose", "-"}, {"frontal", "-"}, {"rowid", "-"}},
         {{"allFaces", "false"}, {"frontalAngle", "45.0"}, {"dbTable", none}, {"dbURL", none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin);
        const auto graph = registry.findSubpipeline(c.plugin);
        // The graph is dereferenced next, so a missing name must stop the test here.
        ASSERT_TRUE(graph);
        EXPECT_EQ(graph->getNodes().size(), c.nodes);
        const kvo::SubpipelineParameters parameters = kvo::subpipelineParameters(*graph);
        EXPECT_EQ(parameters.inputs, c.inputs);
        EXPECT_EQ(parameters.outputs, c.outputs);
        EXPECT_EQ(parameters.options, c.options);
    }
    // The empty text arrives as the empty text, not as two quote characters.
    const kvo::NodeConfig deletion = registry.findSubpipeline("Purgil")->getNodes().at(0);
    EXPECT_EQ(deletion.getOptions().at("dbUsername"), "");
    EXPECT_EQ(deletion.getOptions().at("dbPassword"), "");
}

// A copy of Purgil under another file name registers the same sub-pipeline name. Both the registry
// and the plug-in side must refuse it and log why, a non-library ".so" must be skipped, and the
// set of names must not change.
TEST(PluginRegistration, ACopyLoadedLaterAndAFileThatIsNoLibraryChangeNothing) {
    kvo::loadNodeLibraries(VEXA_NODE_LIBRARY_DIR);
    // The process id in the name keeps concurrent test runs from sharing one directory.
    const fs::path dir = fs::temp_directory_path() / ("vexa-plugin-copies-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(library("Purgil"), dir / "PurgilAgain.so");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // loader opens it.
    std::ofstream(dir / "broken.so") << "not a library\n";
    const auto before = kvo::NodeRegistry::instance().getSubpipelineNames();

    // Capture starts only now, so the expected lines can come from the second load alone.
    vexa::test::LogCapture log;
    kvo::loadNodeLibraries(dir.string());
    EXPECT_TRUE(log.contains("NodeRegistry.registerSubpipeline: Purgil is already registered"));
    EXPECT_TRUE(log.contains("VORX.registerSubpipeline: Purgil is not registered: the name is taken"));
    EXPECT_TRUE(log.contains("loadNodeLibraries: skipped " + (dir / "broken.so").string()));
    EXPECT_EQ(kvo::NodeRegistry::instance().getSubpipelineNames(), before);

    // A second load of the same directory must not try the broken file again, so no "skipped" line
    // may appear.
    log.clear();
    kvo::loadNodeLibraries(dir.string());
    EXPECT_FALSE(log.contains("skipped")) << "tried once per process";
    fs::remove_all(dir);
}
