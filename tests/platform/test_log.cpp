// The logging layer: level names, a file sink from a YAML document, escaping.
#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "kvo/log/log.hpp"
#include "tests/support/LogFileTest.h"

namespace fs = std::filesystem;

// toLevel reports whether a name is known and changes the level only when it is. Matching ignores
// case but not surrounding spaces, and "detail" and "debug" share level 1.
TEST(LogLevels, NamesMapOntoLevelsAndUnknownNamesLeaveTheLevel) {
    const struct {
        const char* name;
        int level;
        bool known;
    } cases[] = {
        {"detail", 1, true}, {"debug", 1, true}, {"info", 2, true},     {"INFO", 2, true},   {"warning", 3, true},
        {"warn", 3, true},   {"error", 4, true}, {"verbose", 2, false}, {" info", 2, false}, {"", 2, false},
    };
    for (const auto& c : cases) {
        // Starting each case at info (2) makes an unknown name show up as an unchanged 2.
        int level = kvo::log::info;
        EXPECT_EQ(kvo::log::toLevel(c.name, level), c.known) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
    }
}

// A file sink is configured from YAML; escaping control bytes keeps a newline inside the text from
// starting a line that looks like a real one.
TEST_F(LogFileTest, ControlCharactersCannotForgeLines) {
    const fs::path file = dir / "escape.log";
    std::istringstream yaml("sinks:\n- type: file\n  path: \"" + file.string() + "\"\n");
    // reset drops any sinks left from before, so configure adds only the file.
    kvo::log::reset();
    kvo::log::configure(yaml);
    kvo::log::emit("root", kvo::log::info, "client said: x\n[fake] line\r\x01");
    // Resetting again makes the sink write out and close before the file is read.
    kvo::log::reset();
    const std::string text = readFile(file);
    EXPECT_NE(text.find("client said: x\\n[fake] line\\r\\x01"), std::string::npos) << text;
    // Only the line's own terminator counts, since the \n in the text is written as two
    // characters.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// Once a text exceeds kMaxTextBytes, escapeControl keeps its start and appends a mark, holding 37
// bytes free for it. A text one byte over therefore has 38 cut; a text of twice the limit keeps
// kLimit - 37 and has kLimit + 37 cut.
TEST(LogText, TextsBeyondTheLimitKeepTheirStartAndCountWhatWasCut) {
    constexpr std::size_t kLimit = kvo::log::kMaxTextBytes;
    const struct {
        std::size_t length;
        std::size_t cut;
    } cases[] = {
        {0, 0},           {kLimit - 1, 0},           {kLimit, 0},
        {kLimit + 1, 38}, {2 * kLimit, kLimit + 37}, {1 << 20, (1 << 20) - kLimit + 37},
    };
    for (const auto& c : cases) {
        std::string text(c.length, ' ');
        // Letters cycling from a to z make a wrong cut point show in the compared text.
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        const std::string expected =
            c.cut == 0 ? text : text.substr(0, c.length - c.cut) + " ... [" + std::to_string(c.cut) + " bytes cut]";
        const std::string escaped = kvo::log::escapeControl(text);
        EXPECT_EQ(escaped, expected) << c.length;
        EXPECT_LE(escaped.size(), kLimit) << c.length << ": the cut's mark fits in the limit too";
    }
}

// A line's time stamp, level and logger fit within kMaxLineBytes together with its text, newline
// included, whatever the text. 5000 control bytes grow fourfold when escaped and must still fit.
TEST_F(LogFileTest, NoLineInTheFileIsLongerThanItsCapWithItsTimeStampAndLevel) {
    const fs::path file = dir / "cap.log";
    std::istringstream yaml("sinks:\n- type: file\n  path: \"" + file.string() + "\"\n");
    kvo::log::reset();
    kvo::log::configure(yaml);
    const struct {
        std::string logger;
        std::string text;
    } cases[] = {
        {"root", std::string(5000, 'a')},
        {"root", std::string(kvo::log::kMaxTextBytes, 'b')},
        {"a-longer-logger-name", std::string(5000, '\x01')},  // each control becomes four bytes
        {"log", "\xe2\x82\xac" + std::string(3000, 'c')},
    };
    // All four are written at warning, one line each, so the file must hold exactly four lines.
    for (const auto& c : cases) kvo::log::emit(c.logger, kvo::log::warning, c.text);
    kvo::log::reset();
    std::istringstream lines(readFile(file));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_LE(line.size() + 1, kvo::log::kMaxLineBytes) << line.substr(0, 80);
    EXPECT_EQ(count, 4);
}

TEST(LogText, ACutNeverEndsInsideAnEscapeOrAUtf8Character) {
    // Each text is followed by more than the limit, so the cut keeps 8 bytes
    // and its mark the rest of the limit (37 bytes).
    constexpr std::size_t kLimit = 8 + 37;
    const std::string filler(64, 'z');
    const struct {
        const char* name;
        std::string text;
        std::size_t kept;  // of the text
        std::string shown;
    } cases[] = {
        {"escape across the limit", "aaaaaaa\n", 7, "aaaaaaa"},
        {"hex escape across the limit",
         "aaaaa\x01"
         "b",
         5, "aaaaa"},
        {"escape within the limit", "aaaaaa\n", 7, "aaaaaa\\n"},
        {"two-byte character within the limit", "aaaaaa\xc3\xa9", 8, "aaaaaa\xc3\xa9"},
        {"two-byte character across the limit", "aaaaaaa\xc3\xa9", 7, "aaaaaaa"},
        {"four-byte character, one byte within", "aaaaaaa\xf0\x9f\x98\x80", 7, "aaaaaaa"},
        {"four-byte character, three bytes within", "aaaaa\xf0\x9f\x98\x80", 5, "aaaaa"},
        {"continuation byte after plain text", "aaaaaaaa\x80", 8, "aaaaaaaa"},
        {"a run of continuation bytes gives back at most three", "a" + std::string(9, '\x80'), 5,
         "a" + std::string(4, '\x80')},
    };
    for (const auto& c : cases) {
        // The count covers text plus filler, less what was kept; for "aaaaaaa\n" that is 8 + 64 -
        // 7 = 65. In that case the \n escape would need bytes 8 and 9, so only seven a's stay. A
        // run of continuation bytes is stepped back over by at most three, which is why the last
        // case keeps 5 rather than 8.
        const std::string cut = std::to_string(c.text.size() + filler.size() - c.kept);
        EXPECT_EQ(kvo::log::escapeControl(c.text + filler, kLimit), c.shown + " ... [" + cut + " bytes cut]") << c.name;
    }
}

TEST_F(LogFileTest, AHugeTextIsFilteredBeforeItIsCut) {
    // A secret the limit splits must still be masked: the filter sees the whole text.
    const fs::path file = dir / "cut.log";
    std::istringstream yaml("sinks:\n- type: file\n  path: \"" + file.string() + "\"\n");
    kvo::log::reset();
    kvo::log::configure(yaml);
    // The filter masks the first "SECRET" and returns nullopt when there is none.
    kvo::log::setTextFilter([](std::string_view text) -> std::optional<std::string> {
        std::string out(text);
        const auto at = out.find("SECRET");
        if (at == std::string::npos) return std::nullopt;
        out.replace(at, 6, "S*****");
        return out;
    });
    // The cut keeps room for its mark (37 bytes) within the limit.
    constexpr std::size_t kKept = kvo::log::kMaxTextBytes - 37;
    // "Class.method: oneMessage=" is 25 bytes, so SECRET starts at kKept - 3 and its first three
    // bytes fall within what is kept. Masked first, they read "S**"; cut first, "SEC" would
    // appear.
    const std::string text =
        "Class.method: oneMessage=" + std::string(kKept - 28, 'a') + "SECRET" + std::string(1 << 20, 'b');
    kvo::log::emit("root", kvo::log::info, text);
    // The filter is process-wide, so it is removed before any other test logs.
    kvo::log::setTextFilter(nullptr);
    kvo::log::reset();
    const std::string logged = readFile(file);
    // The whole file stays near one text's limit despite the megabyte of input.
    EXPECT_LT(logged.size(), kvo::log::kMaxTextBytes + 200);
    EXPECT_NE(logged.find("] Class.method: oneMessage=aaa"), std::string::npos);
    EXPECT_EQ(logged.find("SEC"), std::string::npos);
    EXPECT_NE(logged.find("aS** ... [" + std::to_string(text.size() - kKept) + " bytes cut]\n"), std::string::npos)
        << logged.substr(logged.size() - 100);
}

// An unknown sink type, an unwritable path and malformed YAML each surface as kvo::Exception.
TEST_F(LogFileTest, UnusableDocumentsThrowPlatformExceptions) {
    for (const std::string& doc :
         {std::string("sinks:\n- type: carrier-pigeon\n"),
          std::string("sinks:\n- type: file\n  path: \"/proc/none/x.log\"\n"), std::string("sinks: [unclosed\n")}) {
        std::istringstream yaml(doc);
        EXPECT_THROW(kvo::log::configure(yaml), kvo::Exception) << doc;
    }
}

// With async: 1, four threads write 10000 lines each. Every thread's numbers must arrive complete
// and in order, even while the queue is full.
TEST_F(LogFileTest, AsynchronousLinesAreNeitherLostNorReorderedWhenTheQueueFills) {
    const fs::path file = dir / "async.log";
    std::istringstream yaml("async: 1\nsinks:\n- type: file\n  path: \"" + file.string() + "\"\n");
    kvo::log::reset();
    kvo::log::configure(yaml);
    constexpr int kThreads = 4;
    constexpr int kLines = 10000;  // together far more than the queue holds
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                kvo::log::emit("root", kvo::log::info, "w" + std::to_string(t) + " n" + std::to_string(i) + ";");
            }
        });
    }
    for (auto& writer : writers) writer.join();
    kvo::log::drain();
    // A line emitted after drain must still be written, so draining leaves logging usable.
    kvo::log::emit("root", kvo::log::info, "after the drain;");  // not lost either
    kvo::log::reset();
    const std::string text = readFile(file);

    std::istringstream lines(text);
    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (std::string line; std::getline(lines, line);) {
        // The last " w" on a line finds the payload after the time stamp and level; lines without
        // one are skipped.
        const auto at = line.rfind(" w");
        if (at == std::string::npos) continue;
        const int thread = std::stoi(line.substr(at + 2));
        const int number = std::stoi(line.substr(line.find(" n", at) + 2));
        // One thread's lines must come 0, 1, 2 and so on, in order; lines from different threads
        // may interleave.
        EXPECT_EQ(number, next[thread]) << line;
        next[thread] = number + 1;
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
    EXPECT_NE(text.find("after the drain;"), std::string::npos);
}

namespace {

// Logs a line of its own while the caller's line is being formatted.
int loggedInside(int value) {
    // This call logs while another macro is still building its line, and the two lines must not
    // mix.
    KVO_LOG_INFO("root", "inner " << value);
    return value;
}

}  // namespace

// Lines logged while another is being formatted come out whole and separate, and stream
// manipulators affect only the line they appear in.
TEST_F(LogFileTest, LinesFormattedInsideLinesAndAfterManipulatorsComeOutWhole) {
    const fs::path file = dir / "lines.log";
    std::istringstream yaml("sinks:\n- type: file\n  path: \"" + file.string() + "\"\n");
    kvo::log::reset();
    kvo::log::configure(yaml);
    KVO_LOG_INFO("root", "outer " << loggedInside(1) << " " << loggedInside(2) << ";");
    // fixed, precision 2, width 8 and fill '*' give "****1.50"; hex turns 255 into "ff".
    KVO_LOG_INFO("root", "fixed " << std::fixed << std::setprecision(2) << std::setw(8) << std::setfill('*') << 1.5
                                  << std::hex << " " << 255 << ";");
    // A stream used again starts empty and with default formatting.
    KVO_LOG_INFO("root", "plain " << 1.5 << " " << 255 << " " << std::string(100000, 'x').size() << ";");
    KVO_LOG_INFO("root", "short;");
    kvo::log::reset();
    const std::string text = readFile(file);
    for (const char* expected : {"] inner 1\n", "] inner 2\n", "] outer 1 2;\n", "] fixed ****1.50 ff;\n",
                                 "] plain 1.5 255 100000;\n", "] short;\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
    }
    // Six lines: two inner, the outer, fixed, plain and short, none split or joined.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
}
