// The built flowplot program end to end: goldens, the command line and the watch loop.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/HangGuard.h"
#include "tests/support/WorkCost.h"

namespace {

namespace fs = std::filesystem;

// FLOWPLOT_BIN, FLOWPLOT_FIXTURES and FLOWPLOT_NODE_LIBRARIES are given at build time; kNodes is
// the node description folder passed with -P.
const std::string kBin = FLOWPLOT_BIN;
const fs::path kHere = FLOWPLOT_FIXTURES;
const fs::path kFixtures = kHere / "fixtures";
const std::string kNodes = (kFixtures / "nodes").string();

// Read in binary so goldens compare byte for byte; a file that cannot be opened reads as an empty
// string, which the empty-output checks rely on when no file was made.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates, so a file written earlier is fully replaced.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Single quotes keep spaces and other shell characters in paths literal.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// status is the exit code, or -1 when the program did not exit normally, for example when killed
// by a signal.
struct Result {
    int status;
    std::string out;
    std::string err;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // Named by process id and test name so tests and parallel runs never share files; anything
        // left from an earlier run is removed first.
        dir_ = fs::temp_directory_path() / ("flowplot-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the program in a fresh process with `args` (already quoted where needed).
    Result run(const std::string& args) {
        // Each run overwrites these two files through the shell redirections, so a Result holds
        // only this run's output.
        const fs::path out = dir_ / "stdout.txt";
        const fs::path err = dir_ / "stderr.txt";
        // A run that would never end (a watch that should have been refused) fails with status 124.
        const std::string command =
            "timeout 120 " + quoted(kBin) + " " + args + " >" + quoted(out) + " 2>" + quoted(err);
        // std::system returns a wait status, decoded with WIFEXITED and WEXITSTATUS; timeout's own
        // 124 comes back as an ordinary exit status.
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
    }

    fs::path dir_;
};

// Golden outputs: each is the program's output for its fixture, read against the format before it was kept.
struct Golden {
    // name picks golden/<name>.dot, args are the extra flags, fixture is the input file, and
    // dotValid says whether Graphviz must accept the output.
    const char* name;
    const char* args;
    const char* fixture;
    bool dotValid;
};

const Golden kGoldens[] = {
    {"plain", "", "plain.yaml", true},
    {"smart", "-s", "smart.yaml", true},
    {"findings", "-s", "findings.yaml", true},
    {"optimised", "-s -O", "optimise.yaml", true},
    // Type names with quotes and angle brackets: only the byte text is fixed.
    {"special", "", "special.yaml", false},
};

TEST_F(Program, GoldenGraphsAreWrittenByteForByteAndAreValidDot) {
    for (const Golden& g : kGoldens) {
        const Result r =
            run(std::string(g.args) + " -P " + quoted(kNodes) + " " + quoted((kFixtures / g.fixture).string()));
        EXPECT_EQ(r.status, 0) << g.name << r.err;
        const fs::path golden = kHere / "golden" / (std::string(g.name) + ".dot");
        // With FLOWPLOT_WRITE_GOLDENS set, the golden is overwritten with this run's output before
        // the comparison, so that comparison then always holds.
        if (std::getenv("FLOWPLOT_WRITE_GOLDENS")) writeFile(golden, r.out);
        EXPECT_EQ(r.out, readFile(golden)) << g.name;
        if (!g.dotValid) continue;
        const fs::path dot = dir_ / "graph.dot";
        writeFile(dot, r.out);
        // Graphviz renders to nowhere; any text on its standard error, even a warning, fails the
        // case.
        const std::string check = "dot -Tsvg " + quoted(dot) + " -o /dev/null 2>" + quoted(dir_ / "dot.txt");
        EXPECT_EQ(std::system(check.c_str()), 0) << g.name << ": " << readFile(dir_ / "dot.txt");
        EXPECT_EQ(readFile(dir_ / "dot.txt"), "") << g.name;
    }
}

TEST_F(Program, SmartModeReportsACheckMarkOrTheFindings) {
    const Result clean = run("-s -P " + quoted(kNodes) + " " + quoted((kFixtures / "plain.yaml").string()));
    // Exactly a check mark between ANSI colour codes and a line end, nothing more.
    EXPECT_EQ(clean.err, "\033[32m\xE2\x9C\x94\033[0m\n");
    const Result found = run("-s -P " + quoted(kNodes) + " " + quoted((kFixtures / "findings.yaml").string()));
    EXPECT_NE(found.err.find("Found 7 pipeline problems:"), std::string::npos) << found.err;
    EXPECT_NE(found.err.find("unknown node type 'Ghost'"), std::string::npos) << found.err;
    // Without -s no checks run, so the same broken file prints nothing on standard error.
    const Result normal = run("-P " + quoted(kNodes) + " " + quoted((kFixtures / "findings.yaml").string()));
    EXPECT_EQ(normal.err, "");
}

// The run still ends with status 0, but the output file is truncated: the "old" text does not
// survive.
TEST_F(Program, OptimisingAnInvalidPipelineLeavesAnEmptyOutput) {
    const fs::path out = dir_ / "out.dot";
    writeFile(out, "old");
    const Result r =
        run("-s -O -P " + quoted(kNodes) + " -o " + quoted(out) + " " + quoted((kFixtures / "findings.yaml").string()));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Pipeline cannot be plotted with optimisation because it contains errors"), std::string::npos);
    EXPECT_EQ(readFile(out), "");
}

TEST_F(Program, OptimiseWithoutSmartModeChangesNothing) {
    const std::string input = quoted((kFixtures / "optimise.yaml").string());
    const Result optimised = run("-O " + input);
    EXPECT_EQ(optimised.out, run(input).out);
    // Without -s, -O leaves Blur1 in place and the output equals a plain run.
    EXPECT_NE(optimised.out.find("Blur1"), std::string::npos);
    EXPECT_EQ(optimised.err, "");
}

TEST_F(Program, HelpAndVersionArePrintedAsIs) {
    const Result help = run("--help");
    EXPECT_EQ(help.status, 0);
    // The first 100 characters, ending mid-line at "Plot a ".
    EXPECT_EQ(help.out.substr(0, 100),
              "\nUsage:\n  flowplot [-s] [-w] [-O] [-o <outfile>] [-L DIR ...] [-P DIR ...] "
              "<pipelineConfig>\n\nPlot a ");
    // The 32 lines of the help text, and the line end docopt puts after it.
    EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 33);
    // The help ends with its last option line and then two blank lines.
    EXPECT_TRUE(help.out.ends_with("  -h --help                         Show this help\n\n\n"));
    EXPECT_NE(help.out.find("  -o <outfile>, --output <outfile>  Output file    [default: stdout]\n"),
              std::string::npos);
    const Result version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "flowplot 1.0\n");
}

// A directory and a missing path each fail with a non-zero status, a message naming the path, and
// nothing on standard output.
TEST_F(Program, InputsThatAreNoFileEndWithAnErrorAndNoOutput) {
    const struct {
        std::string path;
        std::string message;
    } cases[] = {{dir_.string(), "Input file is actually a directory: " + dir_.string()},
                 {(dir_ / "missing.yaml").string(), "No such file or directory: " + (dir_ / "missing.yaml").string()}};
    for (const auto& c : cases) {
        const Result r = run(quoted(c.path));
        EXPECT_NE(r.status, 0) << c.path;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Program, AParseErrorKeepsTheOutputFileAndEndsWithStatusZero) {
    const fs::path bad = dir_ / "bad.yaml";
    // inputs given as a number rather than a map, which the parser cannot recover from.
    writeFile(bad, "nodes: [ {type: A, inputs: 3} ]\n");
    const fs::path out = dir_ / "out.dot";
    writeFile(out, "previous plot");
    const Result r = run("-o " + quoted(out) + " " + quoted(bad));
    // Status 0 and the earlier output left untouched, unlike a refused optimisation, which empties
    // the file.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Unrecoverable parse errors: giving up."), std::string::npos) << r.err;
    EXPECT_EQ(readFile(out), "previous plot");
}

TEST_F(Program, OutputNamedStdoutIsStandardOutput) {
    const std::string input = quoted((kFixtures / "plain.yaml").string());
    const Result named = run("-o stdout " + input);
    EXPECT_EQ(named.out, run(input).out);
    EXPECT_NE(named.out.find("digraph pipeline {"), std::string::npos);
    // No file called stdout appears in the working directory.
    EXPECT_FALSE(fs::exists("stdout"));
}

TEST_F(Program, APluginSubpipelineUsedByNameKnowsItsPorts) {
    // -L loads node libraries, each printing a line on standard error as it loads.
    const Result r = run("-s -P " + quoted(kNodes) + " -L " + quoted(FLOWPLOT_NODE_LIBRARIES) + " " +
                         quoted((kFixtures / "purgil.yaml").string()));
    EXPECT_EQ(r.status, 0);
    // After the plug-ins' load lines, no finding: the sub-pipeline type is known.
    EXPECT_TRUE(r.err.ends_with("loaded " + (fs::path(FLOWPLOT_NODE_LIBRARIES) / "Vantor.so").string() +
                                "\n\033[32m\xE2\x9C\x94\033[0m\n"))
        << r.err;
    // The port label id and the edge into Purgil1's keys port come out only if the sub-pipeline's
    // ports were known.
    EXPECT_NE(r.out.find("<font point-size=\"10\">id</font>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Keys0:keys:s -> Purgil1:keys"), std::string::npos) << r.out;
}

TEST_F(Program, AnOutputThatIsTheInputFileIsRefusedAndTheFileKept) {
    const fs::path input = dir_ / "p.yaml";
    const std::string plain = readFile(kFixtures / "plain.yaml");
    writeFile(input, plain);
    fs::create_directories(dir_ / "sub");
    fs::create_symlink(input, dir_ / "link.yaml");
    fs::create_hard_link(input, dir_ / "hard.yaml");
    // The same file spelt five ways: plain, through ".", through "sub/..", through a symbolic link
    // and through a hard link; each must be recognised as the input.
    const std::string spellings[] = {input.string(), (dir_ / "." / "p.yaml").string(),
                                     (dir_ / "sub" / ".." / "p.yaml").string(), (dir_ / "link.yaml").string(),
                                     (dir_ / "hard.yaml").string()};
    for (const std::string& output : spellings) {
        for (const char* mode : {"", "-s -w -P " /* a watch is refused before it starts */}) {
            // kNodes follows -P only in the watch mode; the message repeats the spelling given,
            // and the input keeps its text.
            const std::string args = std::string(mode) + (*mode ? quoted(kNodes) : "") + " -o " + quoted(output);
            const Result r = run(args + " " + quoted(input));
            EXPECT_EQ(r.status, 1) << args;
            EXPECT_NE(r.err.find("Output file is the input file: " + output), std::string::npos) << r.err;
            EXPECT_EQ(readFile(input), plain) << args;
        }
    }
    // Through the link the other way round: the link is read, the file behind it is the output.
    const Result r = run("-o " + quoted(input) + " " + quoted(dir_ / "link.yaml"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(input), plain);
    // The link is still a link afterwards, not replaced by a written file.
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.yaml"));
}

// A missing folder and a directory fail to open; /dev/full opens but its writes fail, so the write
// error has its own message.
TEST_F(Program, AnOutputThatCannotBeWrittenIsReportedWithStatusOne) {
    const std::string input = quoted((kFixtures / "plain.yaml").string());
    const struct {
        std::string output;
        std::string message;
    } cases[] = {
        {(dir_ / "missing" / "x.dot").string(), "cannot open the output file " + (dir_ / "missing" / "x.dot").string()},
        {dir_.string(), "cannot open the output file " + dir_.string()},
        {"/dev/full", "cannot write the output /dev/full"},
    };
    for (const auto& c : cases) {
        const Result r = run("-o " + quoted(c.output) + " " + input);
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_NE(r.err.find("Plot failed: " + c.message), std::string::npos) << r.err;
    }
    // The program does not create the missing folder.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    // Standard output itself sent to /dev/full: the failed write is reported against the output
    // stdout.
    const std::string full = quoted(kBin) + " " + input + " >/dev/full 2>" + quoted(dir_ / "err.txt");
    const int raw = std::system(full.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
    EXPECT_NE(readFile(dir_ / "err.txt").find("Plot failed: cannot write the output stdout"), std::string::npos);
}

// Sub-pipeline files S0 .. S<levels - 1> in `folder`, each using the next twice; the last is one Blur.
void writeDoublingNesting(const fs::path& folder, int levels) {
    // Level i uses S(i+1) twice, chained through stream m, so n levels expand to 2^(n-1) Blur
    // nodes: 16 levels give 32768, 21 give 1048576.
    fs::create_directories(folder);
    for (int level = 0; level < levels; ++level) {
        const std::string next = "S" + std::to_string(level + 1);
        writeFile(
            folder / ("S" + std::to_string(level) + ".yaml"),
            level == levels - 1
                ? "nodes:\n  - { name: a, type: Blur, inputs: { input: '${in}' }, outputs: { output: '${out}' } }\n"
                : "nodes:\n  - { name: a, type: " + next +
                      ", inputs: { in: '${in}' }, outputs: { out: m } }\n"
                      "  - { name: b, type: " +
                      next + ", inputs: { in: m }, outputs: { out: '${out}' } }\n");
    }
}

TEST_F(Program, SubpipelinesThatMultiplyPastTheNodeLimitAreRefusedAtOnce) {
    const fs::path input = dir_ / "top.yaml";
    writeFile(input, "nodes:\n  - { name: top, type: S0, inputs: { in: x }, outputs: { out: y } }\n");
    // Ends in -P so the nesting folder given next is searched for the S types.
    const std::string args = "-s -P " + quoted(kNodes) + " -P ";
    // Sixteen levels expand to 32768 nodes: drawn as the one node the file has.
    writeDoublingNesting(dir_ / "sixteen", 16);
    const Result drawn = run(args + quoted(dir_ / "sixteen") + " " + quoted(input));
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_NE(drawn.out.find("<b>S0</b>"), std::string::npos) << drawn.out;
    // Twenty-one levels would be a million: refused, naming the node, before any output.
    writeDoublingNesting(dir_ / "twentyone", 21);
    const auto refuse = [&] {
        const Result refused =
            run(args + quoted(dir_ / "twentyone") + " -o " + quoted(dir_ / "out.dot") + " " + quoted(input));
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("Plot failed: node 'top' of type 'S0' takes the pipeline past 100000 nodes"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(readFile(dir_ / "out.dot"), "");
    };
    // Two levels: two nodes.
    writeDoublingNesting(dir_ / "two", 2);
    const auto drawTwo = [&] {
        const Result r = run(args + quoted(dir_ / "two") + " " + quoted(input));
        EXPECT_EQ(r.status, 0) << r.err;
    };
    // Each type is read once and the count stops at the limit: the refusal costs what drawing two nodes
    // does. Walking every use took over a hundred times as much; walking to the end, more.
    const double growth = vexa::test::costRatio(drawTwo, refuse);
    EXPECT_LT(growth, 2.0);
}

TEST_F(Program, ALargeFlatFileIsCheckedAndDrawnInTimeLinearInItsNodes) {
    // `count` chained nodes, the first reading a stream nothing writes.
    const auto chain = [&](int count) {
        // Node i reads s<i> and writes s<i+1>, so s0 has no producer and the first node carries
        // the finding.
        const fs::path input = dir_ / ("flat" + std::to_string(count) + ".yaml");
        std::string text = "nodes:\n";
        for (int i = 0; i < count; ++i) {
            text += "  - {name: n" + std::to_string(i) + ", type: Blur, inputs: {input: s" + std::to_string(i) +
                    "}, outputs: {output: s" + std::to_string(i + 1) + "}}\n";
        }
        writeFile(input, text);
        return input;
    };
    const auto draw = [&](const fs::path& input, int count) {
        const Result r = run("-s -P " + quoted(kNodes) + " " + quoted(input));
        EXPECT_EQ(r.status, 0) << r.err;
        // Node ids are the type with its index appended, so Blur9999 is the last of 10000.
        EXPECT_NE(r.out.find("Blur" + std::to_string(count - 1)), std::string::npos);
        EXPECT_NE(r.err.find("stream 's0' has no producer"), std::string::npos) << r.err;
    };
    const fs::path half = chain(5000);
    const fs::path full = chain(10000);
    // Twice the nodes cost twice as much at most; per-node scans of every stream made it four times.
    const double growth = vexa::test::costRatio([&] { draw(half, 5000); }, [&] { draw(full, 10000); });
    // Under 3.0 leaves room for noise, while a quadratic cost would approach 4.
    EXPECT_LT(growth, 3.0);
}

// The watch loop in a child process, ended by its own process id.
class Watch : public Program {
protected:
    // `toStdout`: the graph goes to standard output, redirected into `output`.
    void start(const fs::path& input, const fs::path& output, bool toStdout = false) {
        // Standard error goes to this file so plots can count check marks while the watch runs.
        errPath_ = dir_ / "watch-err.txt";
        pid_ = ::fork();
        // In the child, "exec" makes the shell replace itself with flowplot, so the pid kept by
        // the parent is the program's and SIGTERM reaches it; _exit ends a failed exec without
        // running the parent's exit handlers.
        if (pid_ == 0) {
            const std::string target = toStdout ? " >" + quoted(output) : " -o " + quoted(output);
            const std::string command = "exec " + quoted(kBin) + " -s -w -P " + quoted(kNodes) + target + " " +
                                        quoted(input) + " 2>" + quoted(errPath_);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void TearDown() override {
        // pid_ stays -1 when start was never called, so no signal is sent; waitpid reaps the child
        // before its files are removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        Program::TearDown();
    }
    // Check marks on standard error: one per smart plot of a clean pipeline.
    std::size_t plots() const {
        // Each check mark is three bytes; stepping one past a match still finds the next.
        const std::string err = readFile(errPath_);
        std::size_t count = 0;
        for (std::size_t at = err.find("\xE2\x9C\x94"); at != std::string::npos;
             at = err.find("\xE2\x9C\x94", at + 1)) {
            ++count;
        }
        return count;
    }
    // Polls until `condition` holds or the hang guard passes: plots run in another process.
    template <class Condition>
    static bool waitFor(Condition condition) {
        // Checked once more after the deadline, so a condition that turns true at the last moment
        // still counts.
        const auto deadline = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    }
    bool waitForPlots(std::size_t count) const {
        // Reaching the count is not enough: one plot more than expected also fails.
        return waitFor([&] { return plots() >= count; }) && plots() == count;
    }
    // The check mark goes out before the graph is written, so the graph is awaited on its own.
    static bool waitForText(const fs::path& file, const std::string& text) {
        return waitFor([&] { return readFile(file).find(text) != std::string::npos; });
    }
    // Until `file` holds `count` graphs, the last of them whole.
    static bool waitForGraphs(const fs::path& file, std::size_t count) {
        return waitFor([&] {
            // Counting graph openings and requiring the closing lines at the end keeps a
            // half-written graph from passing.
            const std::string text = readFile(file);
            std::size_t graphs = 0;
            for (auto at = text.find("digraph pipeline {"); at != std::string::npos;
                 at = text.find("digraph pipeline {", at + 1)) {
                ++graphs;
            }
            return graphs == count && text.ends_with("labelloc=top;\n}\n");
        });
    }
    // Long enough for two turns of the half-second loop.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1300)); }

    // -1 until a child is forked.
    pid_t pid_ = -1;
    fs::path errPath_;
};

// In-place writes and a save by rename replot; other files in the folder, and a file that does not
// parse, do not; the last good graph stays in the output.
TEST_F(Watch, SavesOfTheFileReplotAndOtherFilesDoNot) {
    const fs::path input = dir_ / "graph.yaml";
    const fs::path output = dir_ / "graph.dot";
    const std::string plain = readFile(kFixtures / "plain.yaml");
    writeFile(input, plain);
    start(input, output);
    ASSERT_TRUE(waitForPlots(1));
    EXPECT_TRUE(waitForText(output, "Writer3"));

    std::string renamedNode = plain;
    // 11 is the length of "name: write", so the node's name changes and the graph with it.
    renamedNode.replace(renamedNode.find("name: write"), 11, "name: wrote");
    writeFile(input, renamedNode);  // in place: reported when closed
    ASSERT_TRUE(waitForPlots(2));

    writeFile(dir_ / "other.yaml", plain);
    // Two turns of the loop pass with no new check mark.
    settle();
    EXPECT_EQ(plots(), 2u);

    writeFile(dir_ / "graph.yaml.tmp", plain);
    fs::rename(dir_ / "graph.yaml.tmp", input);  // a save by rename
    ASSERT_TRUE(waitForPlots(3));

    // The same unparsable text as in the parse-error test.
    writeFile(input, "nodes: [ {type: A, inputs: 3} ]\n");
    EXPECT_TRUE(waitFor(
        [&] { return readFile(errPath_).find("Unrecoverable parse errors: giving up.") != std::string::npos; }));
    EXPECT_EQ(plots(), 3u);
    EXPECT_NE(readFile(output).find("Writer3"), std::string::npos) << "the last plot stays";

    writeFile(input, plain);
    ASSERT_TRUE(waitForPlots(4));
    EXPECT_TRUE(waitForText(output, "Writer3"));
}

// With the graph on standard output, each plot must reach the file at once, or waitForGraphs would
// time out on the second.
TEST_F(Watch, EachPlotOnStandardOutputIsFlushedAtOnce) {
    const fs::path input = dir_ / "graph.yaml";
    const fs::path output = dir_ / "graph.dot";
    writeFile(input, readFile(kFixtures / "plain.yaml"));
    start(input, output, true);
    ASSERT_TRUE(waitForPlots(1));
    EXPECT_TRUE(waitForGraphs(output, 1));
    writeFile(input, readFile(kFixtures / "plain.yaml"));
    ASSERT_TRUE(waitForPlots(2));
    EXPECT_TRUE(waitForGraphs(output, 2));
    const std::string both = readFile(output);
    // Searching from 1 for a line end followed by the opening skips the first graph and finds the
    // second.
    const std::size_t second = both.find("\ndigraph pipeline {", 1);
    ASSERT_NE(second, std::string::npos) << both;
    EXPECT_TRUE(both.ends_with("labelloc=top;\n}\n"));
    // The synthetic stream names go on counting from plot to plot.
    EXPECT_NE(both.find("port=\"-44\""), std::string::npos);
    // "-48" occurs only after the second graph begins, so the numbers went on from the first plot
    // rather than restarting.
    EXPECT_LT(second, both.find("port=\"-48\""));
}

// With the output's folder missing each plot reports the open failure and the watch keeps running;
// once the folder exists the next save writes a whole graph with no new failure.
TEST_F(Watch, AnOutputThatCannotBeOpenedIsReportedAtEveryPlotAndTheWatchGoesOn) {
    const fs::path input = dir_ / "graph.yaml";
    const fs::path output = dir_ / "missing" / "graph.dot";
    const std::string plain = readFile(kFixtures / "plain.yaml");
    writeFile(input, plain);
    start(input, output);
    // Counts open failures on standard error the same way plots counts check marks.
    const auto failures = [&] {
        const std::string err = readFile(errPath_);
        std::size_t count = 0;
        for (auto at = err.find("cannot open the output file"); at != std::string::npos;
             at = err.find("cannot open the output file", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(waitFor([&] { return failures() == 1; })) << readFile(errPath_);
    writeFile(input, plain);
    ASSERT_TRUE(waitFor([&] { return failures() == 2; })) << readFile(errPath_);
    fs::create_directories(output.parent_path());
    writeFile(input, plain);
    EXPECT_TRUE(waitForGraphs(output, 1));
    EXPECT_EQ(failures(), 2u);
}

}  // namespace
