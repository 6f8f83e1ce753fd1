// The log budget of each call site: its rate rule with the time passed in,
// and the lines a flooded site writes, counts and sums up.
#include <atomic>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/log/log.hpp"
#include "kvo/log/siteBudget.hpp"
#include "tests/support/LogFileTest.h"
#include "tests/support/LogTally.h"

using namespace std::chrono_literals;
using kvo::log::SiteBudget;
using vexa::test::LogTally;
using vexa::test::tallyLines;

namespace fs = std::filesystem;

TEST(SiteBudget, ABurstThenALineASecondAndTheRestSummedAtMostOncePerPeriod) {
    SiteBudget budget({.burst = 3, .refillEvery = 1s, .sumEvery = 5s});
    const SiteBudget::Clock::time_point t0 = SiteBudget::Clock::time_point{} + 1h;
    using Sum = std::optional<SiteBudget::Sum>;
    const struct {
        std::chrono::milliseconds at;
        bool written;
        Sum due;  // takeDue right after the line
    } events[] = {
        {0ms, true, {}},
        {0ms, true, {}},
        {0ms, true, {}},  // the burst
        {100ms, false, {}},
        {200ms, false, {}},  // counted from 100 ms on
        {1000ms, true, {}},  // a token a second
        {1100ms, false, {}},
        {1200ms, false, {}},
        {5100ms, true, Sum{{4, 5000ms}}},  // tokens back, and the sum due 5 s after its first count
        {5100ms, true, {}},
        {5100ms, true, {}},  // the bucket holds no more than the burst
        {5100ms, false, {}},
        {5200ms, false, {}},
        {9000ms, true, {}},  // the next sum not due before 5 s after its first count
        {10100ms, true, Sum{{2, 5000ms}}},
    };
    for (const auto& e : events) {
        EXPECT_EQ(budget.admit(t0 + e.at), e.written) << e.at.count() << " ms";
        EXPECT_EQ(budget.takeDue(t0 + e.at), e.due) << e.at.count() << " ms";
    }
    EXPECT_FALSE(budget.holding());
}

TEST(SiteBudget, ALineASecondIsNeverHeldBackAndADrainTakesWhatIsNotDueYet) {
    SiteBudget budget;
    const SiteBudget::Clock::time_point t0 = SiteBudget::Clock::time_point{} + 1h;
    for (int s = 0; s < 100; ++s) EXPECT_TRUE(budget.admit(t0 + s * 1s)) << s;
    EXPECT_FALSE(budget.holding());

    for (int i = 0; i < 25; ++i) budget.admit(t0 + 200s);
    EXPECT_TRUE(budget.holding());
    EXPECT_EQ(budget.takeDue(t0 + 201s), std::nullopt);
    EXPECT_EQ(budget.takeAll(t0 + 201s), (SiteBudget::Sum{15, 1s}));
    EXPECT_EQ(budget.takeAll(t0 + 202s), std::nullopt) << "no count is summed twice";
}

namespace {

class LogSites : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        file = dir / "sites.log";
        std::istringstream yaml("sinks:\n- type: file\n  path: \"" + file.string() + "\"\n");
        kvo::log::reset();
        kvo::log::configure(yaml);
    }
    // Everything written, sums included.
    std::string drained() {
        kvo::log::drain();
        kvo::log::reset();
        return readFile(file);
    }
    fs::path file;
};

int formatted = 0;

std::string counted(int i) {
    ++formatted;
    return std::to_string(i);
}

}  // namespace

TEST_F(LogSites, AFloodedSiteWritesAFewLinesFormatsNoOtherAndLosesNoCount) {
    constexpr int kLines = 20000;
    formatted = 0;
    for (int i = 0; i < kLines; ++i) KVO_LOG_WARNING("flood", "LogSites.flood: line " << counted(i));
    const std::string log = drained();

    const LogTally t = tallyLines(log, "LogSites.flood: line ");
    EXPECT_EQ(t.written + t.summed, static_cast<std::uint64_t>(kLines)) << log;
    EXPECT_EQ(t.written, static_cast<std::uint64_t>(formatted)) << "a line held back is never formatted";
    EXPECT_LT(t.written, kLines / 100u) << log;
    // The sum repeats the start of the last line written, at its level and logger.
    const std::regex sumLine(
        R"(\[flood\] \[warning\] \[\d+\] LogSites\.flood: line \d+  \.\.\. and \d+ more like this)");
    EXPECT_TRUE(std::regex_search(log, sumLine)) << log;
}

TEST_F(LogSites, AListLoggedItemByItemKeepsTheBurstItsSiteNames) {
    for (int i = 0; i < 50; ++i) KVO_LOG_BURST("root", kvo::log::info, 40, "LogSites.list: item " << i);
    for (int i = 0; i < 50; ++i) KVO_LOG_INFO("root", "LogSites.plain: item " << i);
    const std::string log = drained();
    const LogTally list = tallyLines(log, "LogSites.list: item ");
    const LogTally plain = tallyLines(log, "LogSites.plain: item ");
    EXPECT_GE(list.written, 40u) << log;
    EXPECT_EQ(list.written + list.summed, 50u);
    EXPECT_LT(plain.written, 40u) << "a plain site keeps the default burst" << log;
    EXPECT_EQ(plain.written + plain.summed, 50u);
}

TEST_F(LogSites, EachSiteHasABudgetOfItsOwnAndASumRepeatsAShortStart) {
    const std::string longText(5000, 'x');
    for (int i = 0; i < 100; ++i) {
        KVO_LOG_INFO("root", "LogSites.first: " << longText);
        KVO_LOG_INFO("root", "LogSites.second: " << i);
    }
    const std::string log = drained();
    const LogTally first = tallyLines(log, "LogSites.first: ");
    const LogTally second = tallyLines(log, "LogSites.second: ");
    EXPECT_EQ(first.written + first.summed, 100u);
    EXPECT_EQ(second.written + second.summed, 100u);
    EXPECT_GE(first.written, 10u) << "a fresh site has its burst, however another one is flooded";
    EXPECT_GE(second.written, 10u);
    std::istringstream lines(log);
    std::string sumLine;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("LogSites.first: ") != std::string::npos && line.find("more like this") != std::string::npos)
            sumLine = line;
    }
    ASSERT_FALSE(sumLine.empty()) << log.substr(0, 20000);
    EXPECT_LT(sumLine.size(), kvo::log::kSumStartBytes + 120) << sumLine;
}

TEST_F(LogSites, ThreadsFloodingOneSiteWhileItIsSweptLoseNoCount) {
    constexpr int kThreads = 4;
    constexpr int kLines = 5000;
    std::atomic<bool> done{false};
    std::thread sweeper([&done] {
        while (!done) kvo::log::flushSuppressed();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < kLines; ++i) KVO_LOG_INFO("root", "LogSites.threads: " << i);
        });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    sweeper.join();
    const LogTally t = tallyLines(drained(), "LogSites.threads: ");
    EXPECT_EQ(t.written + t.summed, static_cast<std::uint64_t>(kThreads * kLines));
}

TEST(LogSiteText, TheStartOfATextNeverEndsInsideACharacter) {
    const struct {
        std::string text;
        std::size_t max;
        std::string start;
    } cases[] = {
        {"abcdef", 10, "abcdef"},         {"abcdef", 3, "abc"},    {"ab\xc3\xa9z", 3, "ab"},  // é would be cut in two
        {"ab\xc3\xa9z", 4, "ab\xc3\xa9"}, {"\xe2\x82\xac", 2, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kvo::log::textStart(c.text, c.max), c.start) << c.text << " " << c.max;
}
