// The log budgets: their rules with the time passed in (a client's, a call
// site's, the ceiling over both, and the sweep that sums them up), and the
// lines a flood writes, counts and sums up through KVO_LOG.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/log/budgetTable.hpp"
#include "kvo/log/byteBucket.hpp"
#include "kvo/log/charge.hpp"
#include "kvo/log/log.hpp"
#include "kvo/log/sumText.hpp"
#include "tests/support/LogFileTest.h"
#include "tests/support/LogTally.h"

using namespace std::chrono_literals;
using kvo::log::BudgetLimits;
using kvo::log::BudgetTable;
using kvo::log::ByteBucket;
using kvo::log::HeldSum;
using kvo::log::SumLine;
using vexa::test::heldFor;
using vexa::test::LogTally;
using vexa::test::tallyLines;

namespace fs = std::filesystem;

namespace {

// A fixed instant one hour past the clock's epoch. All times are given as offsets from it, so no
// test reads a real clock.
const BudgetTable::Clock::time_point t0 = BudgetTable::Clock::time_point{} + 1h;

// Keeps only the text of each sum line, so whole lists of sums compare as strings.
std::vector<std::string> texts(const std::vector<SumLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.text);
    return out;
}

}  // namespace

// A line is admitted while the bucket holds any bytes, and its size is charged afterwards, so the
// balance can go negative. Trace: 1000 - 600 = 400 admits the second line, leaving -200. At 1 s
// the balance is -100, still refused; at 2.5 s it is +50.
TEST(ByteBucket, ALineGoesWhileTheBucketHoldsAnythingAndTheBytesComeBackAtTheRate) {
    ByteBucket bucket({.burstBytes = 1000, .bytesPerSecond = 100});
    const struct {
        std::chrono::milliseconds at;
        bool admitted;
        std::size_t bytes;  // charged when admitted
    } events[] = {
        {0ms, true, 600},    {0ms, true, 600},    // the second overdraws: its size is known only once it is written
        {0ms, false, 0},     {1000ms, false, 0},  // -200 + 100
        {2500ms, true, 10},                       // +50
        {2500ms, true, 100}, {2500ms, false, 0},
    };
    for (const auto& e : events) {
        EXPECT_EQ(bucket.admit(t0 + e.at), e.admitted) << e.at.count() << " ms";
        if (e.admitted) bucket.charge(e.bytes);
    }
    // After the last charges the balance is 50 - 10 - 100 = -60, which is 1060 short of 1000. At
    // 100 bytes a second that takes 10.6 s, so the bucket is full at 13.1 s.
    EXPECT_FALSE(bucket.full(t0 + 13s));
    EXPECT_TRUE(bucket.full(t0 + 14s)) << "1060 bytes short at 2.5 s, back at 100 a second";
}

namespace {

// Small budgets, so the cases stay short: a line below costs 100 bytes.
constexpr BudgetLimits kSmall{.client = {1000, 100}, .site = {500, 50}, .ceiling = {100000, 100000}, .sumEvery = 5s};
// Every Writer line is charged this many bytes, so a client's 1000-byte burst is 10 lines and a
// site's 500 is 5.
constexpr std::size_t kLine = 100;

// Sends lines for one site and client through admit and then charge; an empty client stands for
// the process's own lines.
struct Writer {
    BudgetTable& table;
    std::size_t site;
    std::string client;
    // Lines sent at `at`; returns how many were admitted (and charged).
    int send(int lines, BudgetTable::Clock::time_point at, std::string_view text = "own line") {
        int written = 0;
        for (int i = 0; i < lines; ++i) {
            // A refused line is not charged; the table's sums count it.
            if (!table.admit(site, client, at)) continue;
            table.charge(site, client, kLine, "root", kvo::log::info, text);
            ++written;
        }
        return written;
    }
};

}  // namespace

TEST(BudgetTable, AFloodingClientIsSummedByTheSweepPerSiteWhileOthersKeepTheirLines) {
    BudgetTable table(kSmall);
    const std::size_t parse = table.addSite("parse.cpp:10");
    const std::size_t reply = table.addSite("reply.cpp:20");
    Writer flooder{table, parse, "key 1a2b"}, flooderReply{table, reply, "key 1a2b"};
    Writer other{table, parse, "key 9f9f"}, own{table, parse, ""};

    // Ten lines spend the client's 1000 bytes; the other 90 are held.
    EXPECT_EQ(flooder.send(100, t0), 10) << "a burst of 1000 bytes";
    // At 1 s the client has 100 bytes back, so it gets one line at a different site: the budget
    // belongs to the client across sites.
    EXPECT_EQ(flooderReply.send(5, t0 + 1s), 1) << "the client's budget, not the site's";
    EXPECT_EQ(other.send(5, t0 + 1s), 5) << "another client at the same site";
    EXPECT_EQ(own.send(3, t0 + 1s), 3) << "the process's own line at the same site";
    // The periodic sweep: nothing is due before 5 s after the first line held.
    EXPECT_EQ(texts(table.takeDue(t0 + 1s)), std::vector<std::string>{});
    EXPECT_EQ(texts(table.takeDue(t0 + 4900ms)), std::vector<std::string>{});
    // The first held line came at t0, so the sum is due at 5 s and covers 5 s: 90 at parse and 4
    // at reply.
    EXPECT_EQ(texts(table.takeDue(t0 + 5s)),
              std::vector<std::string>{"log budget: client key 1a2b: 90 more at parse.cpp:10, 4 more at reply.cpp:20 "
                                       "in the last 5 s"});
    EXPECT_EQ(texts(table.takeDue(t0 + 6s)), std::vector<std::string>{}) << "no count is summed twice";

    // Flooding on, swept each second: the client gets its rate and a sum every 5 s at most.
    int written = 0;
    std::vector<std::string> sums;
    for (int s = 6; s < 16; ++s) {
        // At 6 s the client has 500 bytes back, 5 s at 100 a second since its last line, then 100
        // more each second: 5 lines plus 9.
        written += flooder.send(50, t0 + s * 1s);
        for (const auto& text : texts(table.takeDue(t0 + s * 1s))) sums.push_back(text);
    }
    EXPECT_EQ(written, 5 + 9) << "500 bytes came back while it was quiet, then 100 a second";
    // Held lines: 45 at 6 s and 49 a second from 7 s to 11 s, 290 in all, summed at 11 s, 5 s
    // after the first of them.
    EXPECT_EQ(sums, std::vector<std::string>{"log budget: client key 1a2b: 290 more at parse.cpp:10 in the last 5 s"});
    // takeAll returns everything held whether due or not: 49 a second from 12 s to 15 s is 196,
    // over the 4 s since 12 s.
    EXPECT_EQ(texts(table.takeAll(t0 + 16s)),
              std::vector<std::string>{"log budget: client key 1a2b: 196 more at parse.cpp:10 in the last 4 s"});
}

// A client whose budget has refilled to a fresh one, and that holds no counts, is forgotten, so
// the table does not keep every client it has ever seen.
TEST(BudgetTable, AClientIsDroppedOnceItsBudgetIsAsAFreshOne) {
    BudgetLimits limits = kSmall;
    limits.ceiling = {1e9, 1e9};
    BudgetTable table(limits);
    const std::size_t site = table.addSite("a.cpp:1");
    for (int i = 0; i < 10000; ++i) Writer{table, site, "peer " + std::to_string(i)}.send(1, t0);
    Writer{table, site, "flooder"}.send(20, t0);
    // Ten thousand peers with one line each, plus the flooder.
    EXPECT_EQ(table.clients(), 10001u);
    // 100 bytes back at 100 a second: full after 1 s; the flooder holds counts.
    EXPECT_EQ(table.takeDue(t0 + 999ms).size(), 0u);
    EXPECT_EQ(table.clients(), 10001u);
    // Each peer spent 100 bytes and gets them back in 1 s, so at 1 s its bucket is full and it is
    // dropped.
    EXPECT_EQ(table.takeDue(t0 + 1s).size(), 0u);
    EXPECT_EQ(table.clients(), 1u) << "the flooder stays while it holds counts and is not refilled";
    // The flooder's 10 held lines are summed at 5 s, but its 1000 spent bytes need 10 s to come
    // back.
    EXPECT_EQ(table.takeDue(t0 + 5s).size(), 1u);
    EXPECT_EQ(table.clients(), 1u);
    EXPECT_EQ(table.takeDue(t0 + 10s).size(), 0u);
    // At 10 s its bucket is full and nothing is held, so it is dropped too.
    EXPECT_EQ(table.clients(), 0u);
}

// Lines with no client are charged to the site's budget of 500 bytes, refilling at 50 a second; a
// client's line at the same site uses the client's own. addSite's second argument gives one site a
// larger burst.
TEST(BudgetTable, AnOwnSiteHasABudgetOfItsOwnAndItsSumNeverQuotesAClient) {
    BudgetTable table(kSmall);
    const std::size_t site = table.addSite("decoder.cpp:5");
    const std::size_t list = table.addSite("config.cpp:7", 2000);
    EXPECT_EQ((Writer{table, site, ""}.send(20, t0, "ffmpeg: bad frame")), 5) << "500 bytes";
    // Charged to client "key 1", not to the site, whose budget is already spent.
    EXPECT_EQ((Writer{table, site, "key 1"}.send(1, t0, "CLIENT TEXT")), 1);
    EXPECT_EQ((Writer{table, list, ""}.send(30, t0)), 20) << "a list's larger burst";
    // At 2 s the site has 100 bytes back, enough for one line. Held in all: 15 at t0 and 19 now,
    // 34.
    EXPECT_EQ((Writer{table, site, ""}.send(20, t0 + 2s, "ffmpeg: bad frame")), 1) << "50 bytes a second";
    EXPECT_EQ(table.takeDue(t0 + 4s), std::vector<SumLine>{});
    // Each own site's sum repeats its last own line; the list site's 10 held lines show "own
    // line", and the client's text appears in neither sum.
    EXPECT_EQ(
        table.takeDue(t0 + 5s),
        (std::vector<SumLine>{{"root", kvo::log::info, "ffmpeg: bad frame  ... and 34 more like this in the last 5 s"},
                              {"root", kvo::log::info, "own line  ... and 10 more like this in the last 5 s"}}));
}

// The ceiling is 1000 bytes, refilling at 100 a second, across all clients; past it, a host may
// still write up to its share. peer 1's keys a and b flood, while peer 2 writes one line every 4
// s.
TEST(BudgetTable, PastTheCeilingAHostUnderItsShareKeepsItsLinesAndTheSumNamesTheHostsHeldBack) {
    BudgetLimits limits = kSmall;
    limits.ceiling = {1000, 100};
    limits.shareBurstBytes = 200;
    BudgetTable table(limits);
    const std::size_t site = table.addSite("a.cpp:1");
    Writer a{table, site, "key a of peer 1"}, b{table, site, "key b of peer 1"}, bystander{table, site, "peer 2"};
    int flooded = a.send(20, t0) + b.send(20, t0);
    // The ceiling's 1000-byte burst gives 10 lines across both keys.
    EXPECT_EQ(flooded, 10) << "the ceiling's burst; the host has used more than its share";
    int kept = 0;
    for (int s = 1; s <= 20; ++s) {
        flooded += a.send(20, t0 + s * 1s) + b.send(20, t0 + s * 1s);
        if (s % 4 == 0) kept += bystander.send(1, t0 + s * 1s);
    }
    // Lines at 4, 8, 12, 16 and 20 s, all five kept.
    EXPECT_EQ(kept, 5) << "a host writing a quarter of its share loses nothing to a flooding host";
    // The upper bound is the ceiling's burst, plus the flooding host's share burst, plus 20 s of
    // the ceiling's rate.
    EXPECT_LE(flooded * kLine, 1000u + 200u + 20 * 100u) << "the ceiling and the flooding host's share bound it";
    const auto sums = texts(table.takeAll(t0 + 21s));
    const auto ceiling =
        std::find_if(sums.begin(), sums.end(), [](const auto& sum) { return sum.starts_with("log ceiling: "); });
    ASSERT_NE(ceiling, sums.end());
    // The ceiling's sum groups keys under their host, peer 1, with each key's count.
    EXPECT_TRUE(std::regex_search(
        *ceiling, std::regex(R"(^log ceiling: \d+ more from peer 1 \(\d+ key [ab], \d+ key [ab]\) in)")))
        << *ceiling;

    // A client's sum that the ceiling has no room for is added to the ceiling's counts.
    limits.client = {200, 1};
    // A client budget of 200 bytes and a ceiling of 250, with shares of 1 byte: d's two lines
    // leave the ceiling 50.
    limits.ceiling = {250, 1};
    limits.shareBurstBytes = 1;
    BudgetTable full(limits);
    const std::size_t other = full.addSite("b.cpp:2");
    EXPECT_EQ((Writer{full, other, "d"}.send(10, t0)), 2) << "d's budget; the ceiling has 50 bytes left";
    // e's first line is admitted because the ceiling still holds 50, and that overdraws it, so e's
    // other two lines are held.
    EXPECT_EQ((Writer{full, other, "e"}.send(3, t0)), 1) << "the ceiling; that line spent e's share too";
    // The 8 held lines of d and 2 of e find no room in the ceiling for their own sums, so the
    // ceiling's line reports them.
    EXPECT_EQ(texts(full.takeDue(t0 + 5s)),
              std::vector<std::string>{"log ceiling: 8 more from d, 2 more from e in the last 5 s"});
}

// Keys of the form "key N of peer A" are charged to one host budget of 3000 bytes, at 100 a
// second, on top of each key's own budget; the plain "peer A" client and another host's keys are
// not charged to it.
TEST(BudgetTable, AHostsKeysShareOneBudgetBesideItsConnectionsAndAnotherHostsKeys) {
    BudgetLimits limits = kSmall;
    limits.host = {3000, 100};
    BudgetTable table(limits);
    const std::size_t site = table.addSite("a.cpp:1");
    int keysOfA = 0;
    // Each key sends 10 lines: keys 0 to 2 use up the host's 30, and keys 3 to 9 get none.
    for (int k = 0; k < 10; ++k) keysOfA += Writer{table, site, "key " + std::to_string(k) + " of peer A"}.send(10, t0);
    EXPECT_EQ(keysOfA, 30) << "ten fresh keys buy the host nothing past its own burst";
    EXPECT_EQ((Writer{table, site, "peer A"}.send(10, t0)), 10) << "its connections' own budget";
    EXPECT_EQ((Writer{table, site, "key x of peer B"}.send(10, t0)), 10) << "another host";
    // At 2 s the host has 200 bytes back, so 2 lines, even though key 5's own 1000-byte bucket is
    // untouched.
    EXPECT_EQ((Writer{table, site, "key 5 of peer A"}.send(5, t0 + 2s)), 2) << "the host's rate: the key's is unused";
    // key 5 held 10 + 3 = 13 lines. The host sum names each key without its " of peer A".
    EXPECT_EQ(texts(table.takeDue(t0 + 5s)),
              std::vector<std::string>{"log budget: host peer A: 13 more from key 5, 10 more from key 3, 10 more "
                                       "from key 4, 10 more from key 6, 10 more from key 7, 10 more from key 8, "
                                       "10 more from key 9 in the last 5 s"});
}

// jobStarted adds the job's 1000 bytes a second to the client, host and ceiling budgets; jobEnded
// takes them away, along with any burst they built up.
TEST(BudgetTable, ARunningJobGrowsItsBudgetsWhileItRunsAndNoLonger) {
    BudgetLimits limits = kSmall;
    limits.host = {2000, 200};
    limits.job = {5000, 1000};
    limits.ceiling = {1000, 100};
    BudgetTable table(limits);
    const std::size_t site = table.addSite("job.cpp:1");
    Writer job{table, site, "key j of peer A"};
    // These lines spend the client's 1000 bytes and the ceiling's 1000 as well.
    EXPECT_EQ(job.send(20, t0), 10) << "the client's burst";
    table.jobStarted(job.client, t0);
    std::vector<int> perSecond;
    for (int s = 1; s <= 3; ++s) perSecond.push_back(job.send(20, t0 + s * 1s));
    EXPECT_EQ(perSecond, (std::vector<int>{11, 11, 11})) << "100 + 1000 bytes a second: the client's, the host's "
                                                            "(200 + 1000) and the ceiling's (100 + 1000) grew alike";
    // Quiet while it runs: the job's allowance fills a larger burst, which goes when it ends.
    table.jobEnded(job.client, t0 + 8s);
    // After jobEnded the client's burst is its own 1000 bytes, 10 lines, however long it was quiet
    // during the job.
    EXPECT_EQ(job.send(20, t0 + 8s), 10) << "back to the client's own burst";
    EXPECT_EQ(job.send(20, t0 + 9s), 1) << "and its own rate";
}

// A line is charged the bytes it is given, not a flat cost. A site's sum quotes its own last
// written line and never a client's text.
TEST(BudgetTable, AClientLineCostsItsLengthAndNeverLeavesItsTextInASum) {
    BudgetTable table(kSmall);
    const std::size_t site = table.addSite("mixed.cpp:3");
    const auto sendBytes = [&table, site](const std::string& client, std::size_t bytes, int lines,
                                          BudgetTable::Clock::time_point at, std::string_view text) {
        int written = 0;
        for (int i = 0; i < lines; ++i) {
            if (!table.admit(site, client, at)) continue;
            table.charge(site, client, bytes, "root", kvo::log::info, text);
            ++written;
        }
        return written;
    };
    // The same budget, lines ten times longer: a tenth of them.
    int shortLines = 0, longLines = 0;
    for (int s = 0; s < 20; ++s) {
        shortLines += sendBytes("key short", 10, 100, t0 + s * 1s, "short");
        longLines += sendBytes("key long", 100, 100, t0 + s * 1s, "long");
    }
    // The same client budget at ten times the bytes per line gives a tenth of the lines.
    EXPECT_EQ(shortLines, 10 * longLines) << shortLines << " short, " << longLines << " long";
    // A site's sum repeats its own last line, not a client's written after it.
    EXPECT_EQ(sendBytes("", 400, 2, t0 + 20s, "own line"), 2);
    EXPECT_EQ(sendBytes("key c", 50, 1, t0 + 20s, "CLIENT TEXT"), 1);
    // All three are held while the site is overdrawn. "held line" is never written, so the sum
    // quotes "own line" instead.
    EXPECT_EQ(sendBytes("", 400, 3, t0 + 20s, "held line"), 0);
    const auto sums = texts(table.takeAll(t0 + 22s));
    // Three held lines, summed over 22 - 20 = 2 s.
    EXPECT_NE(std::find(sums.begin(), sums.end(), "own line  ... and 3 more like this in the last 2 s"), sums.end());
    for (const auto& sum : sums) EXPECT_EQ(sum.find("CLIENT TEXT"), std::string::npos) << sum;
}

// siteSumText rounds the span up to whole seconds, so 5001 ms gives 6 s. clientSumText lists eight
// sites, then totals the rest (here 2 + 1 from 2 sites). ceilingSumText groups keys under their
// host, names two keys, counts the rest, and shows the empty client as "server".
TEST(SumText, ASumGivesEachCountAsNMoreAndListsAFewNames) {
    const auto sum = [](std::vector<std::pair<std::string, std::uint64_t>> counts, std::chrono::milliseconds span) {
        return HeldSum{std::move(counts), span};
    };
    std::vector<std::pair<std::string, std::uint64_t>> many;
    // Counts run from 10 down to 1, one for each site.
    for (int i = 10; i > 0; --i) many.emplace_back("s" + std::to_string(i) + ".cpp:1", i);
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {kvo::log::siteSumText("start", 7, 1ms), "start  ... and 7 more like this in the last 1 s"},
        {kvo::log::siteSumText("start", 7, 5001ms), "start  ... and 7 more like this in the last 6 s"},
        {kvo::log::clientSumText("key 1a2b", sum({{"a.cpp:1", 120}, {"b.cpp:2", 14}}, 5s)),
         "log budget: client key 1a2b: 120 more at a.cpp:1, 14 more at b.cpp:2 in the last 5 s"},
        {kvo::log::clientSumText("k", sum(many, 5s)),
         "log budget: client k: 10 more at s10.cpp:1, 9 more at s9.cpp:1, 8 more at s8.cpp:1, 7 more at s7.cpp:1, "
         "6 more at s6.cpp:1, 5 more at s5.cpp:1, 4 more at s4.cpp:1, 3 more at s3.cpp:1, 3 more at other sites (2) "
         "in the last 5 s"},
        {kvo::log::ceilingSumText(sum(
             {{"key 1 of peer A", 5400}, {"", 300}, {"key 2 of peer A", 40}, {"peer B", 30}, {"key 3 of peer A", 7}},
             5s)),
         "log ceiling: 5447 more from peer A (5400 key 1, 40 key 2, and 1 more clients), 300 more from server, "
         "30 more from peer B in the last 5 s"},
        {kvo::log::hostSumText("peer A", sum({{"key 1 of peer A", 12}, {"key 2 of peer A", 3}}, 5s)),
         "log budget: host peer A: 12 more from key 1, 3 more from key 2 in the last 5 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

namespace {

// Each test starts with fresh site budgets and a file sink of its own.
class LogSites : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        file = dir / "sites.log";
        std::istringstream yaml("sinks:\n- type: file\n  path: \"" + file.string() + "\"\n");
        // Call-site budgets last for the whole process, so without this an earlier test's flood
        // would hold back lines here.
        kvo::log::resetSiteBudgets();
        kvo::log::reset();
        kvo::log::configure(yaml);
    }
    // Everything written, sums included.
    std::string drained() {
        // Draining first makes queued lines and due sums reach the sink; reset then closes it so
        // the file is complete.
        kvo::log::drain();
        kvo::log::reset();
        return readFile(file);
    }
    fs::path file;
};

// Counts calls to counted(); the stream expression of a held line must not run at all.
int formatted = 0;

std::string counted(int i) {
    ++formatted;
    return std::to_string(i);
}

}  // namespace

// One call site floods: most lines are held, none is lost, and held ones are never formatted.
TEST_F(LogSites, AFloodedSiteWritesAFewLinesFormatsNoOtherAndLosesNoCount) {
    constexpr int kLines = 20000;
    formatted = 0;
    for (int i = 0; i < kLines; ++i) KVO_LOG_WARNING("flood", "LogSites.flood: line " << counted(i));
    const std::string log = drained();

    const LogTally t = tallyLines(log, "LogSites.flood: line ");
    // Every line is either written or counted in a sum.
    EXPECT_EQ(t.written + t.summed, static_cast<std::uint64_t>(kLines)) << log;
    EXPECT_EQ(t.written, static_cast<std::uint64_t>(formatted)) << "a line held back is never formatted";
    // Fewer than one line in twenty gets through.
    EXPECT_LT(t.written, kLines / 20u) << log;
    // The sum repeats the start of the last line written, at its level and logger.
    const std::regex sumLine(
        R"(\[flood\] \[warning\] \[\d+\] LogSites\.flood: line \d+  \.\.\. and \d+ more like this)");
    // The sum line keeps the flood logger and the warning level, and quotes the start of the last
    // line written.
    EXPECT_TRUE(std::regex_search(log, sumLine)) << log;
}

// ChargeScope charges every line in its scope to the named client; a nested scope switches to
// another client, and the outer one resumes when it ends.
TEST_F(LogSites, AFloodingClientIsSummedByNameAndAnotherClientKeepsEveryLine) {
    constexpr int kLines = 40000;
    formatted = 0;
    {
        kvo::log::ChargeScope flooder("key 1a2b3c4d");
        for (int i = 0; i < kLines; ++i) {
            KVO_LOG_INFO("root", "LogSites.client: flood " << counted(i));
            if (i % 100 == 0) {
                // Every hundredth line goes to key 99, and none of those 400 lines may be held.
                kvo::log::ChargeScope other("key 99");
                KVO_LOG_INFO("root", "LogSites.client: other " << i);
            }
        }
    }
    const std::string log = drained();
    const LogTally flood = tallyLines(log, "LogSites.client: flood ");
    EXPECT_EQ(flood.written, static_cast<std::uint64_t>(formatted)) << "a line held back is never formatted";
    EXPECT_LT(flood.written, kLines / 4u);
    // heldFor reads held counts from the client's sum lines, so written plus held must account for
    // all 40000.
    EXPECT_EQ(flood.written + heldFor(log, "key 1a2b3c4d"), static_cast<std::uint64_t>(kLines)) << log;
    EXPECT_EQ(tallyLines(log, "LogSites.client: other ").written, kLines / 100u);
    EXPECT_EQ(heldFor(log, "key 99"), 0u);
    // The client's sum is written by the "log" logger at warning and names the call site by file
    // and line.
    const std::regex sumLine(R"(\[log\] \[warning\] \[\d+\] log budget: client key 1a2b3c4d: \d+ more at )"
                             R"(test_logSites\.cpp:\d+ in the last \d+ s\n)");
    EXPECT_TRUE(std::regex_search(log, sumLine)) << log;
    EXPECT_EQ(log.find("flood 4999  ..."), std::string::npos) << "a client's sum quotes no line";
}

TEST_F(LogSites, AClientsLineIsChargedItsLengthAsWritten) {
    // Two clients past their bursts, one writing lines 40 times as long: it
    // gets far fewer lines out of the same budget.
    constexpr int kLines = 20000;
    const std::string longText(2000, 'l');
    for (int i = 0; i < kLines; ++i) {
        {
            // This scope ends before the long line, so each line is charged to its own client.
            kvo::log::ChargeScope shortLines("key short");
            KVO_LOG_INFO("root", "LogSites.short: " << i);
        }
        kvo::log::ChargeScope longLines("key long");
        KVO_LOG_INFO("root", "LogSites.long: " << i << longText);
    }
    const std::string log = drained();
    const LogTally shortTally = tallyLines(log, "LogSites.short: ");
    const LogTally longTally = tallyLines(log, "LogSites.long: ");
    ASSERT_GT(longTally.written, 0u);
    EXPECT_LT(shortTally.written, static_cast<std::uint64_t>(kLines)) << "past its burst";
    EXPECT_GT(shortTally.written, 10 * longTally.written)
        << shortTally.written << " short lines, " << longTally.written << " long ones";
}

// KVO_LOG_BURST gives its call site a burst of its own, here 40 lines; each line is over 1000
// bytes.
TEST_F(LogSites, AListLoggedItemByItemKeepsTheBurstItsSiteNames) {
    const std::string item(1000, 'i');
    for (int i = 0; i < 50; ++i) KVO_LOG_BURST("root", kvo::log::info, 40, "LogSites.list: " << i << item);
    for (int i = 0; i < 50; ++i) KVO_LOG_INFO("root", "LogSites.plain: " << i << item);
    const std::string log = drained();
    const LogTally list = tallyLines(log, "LogSites.list: ");
    const LogTally plain = tallyLines(log, "LogSites.plain: ");
    EXPECT_GE(list.written, 40u) << log;
    EXPECT_EQ(list.written + list.summed, 50u);
    // The plain site keeps the default burst and writes fewer than 40 of the same lines.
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
    EXPECT_GE(first.written, 10u);
    EXPECT_LT(first.written, 100u);
    EXPECT_EQ(second.written, 100u) << "a short line at another site is not held back by the flooded one";
    std::istringstream lines(log);
    std::string sumLine;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("LogSites.first: ") != std::string::npos && line.find("more like this") != std::string::npos)
            sumLine = line;
    }
    ASSERT_FALSE(sumLine.empty()) << log.substr(0, 20000);
    // A sum quotes at most kSumStartBytes of a line's start, so even a 5000-byte line gives a
    // short sum.
    EXPECT_LT(sumLine.size(), kvo::log::kSumStartBytes + 120) << sumLine;
}

// A sweeper calls flushSuppressed without pause while four threads flood one site. A count taken
// by the sweep and one added by a writer must be neither lost nor counted twice.
TEST_F(LogSites, ThreadsFloodingOneSiteWhileItIsSweptLoseNoCount) {
    constexpr int kThreads = 4;
    constexpr int kLines = 5000;
    std::atomic<bool> done{false};
    std::thread sweeper([&done] {
        while (!done) kvo::log::flushSuppressed();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            // Half the threads write for a client each, half the process's own lines.
            kvo::log::ChargeScope charge(t % 2 ? "thread " + std::to_string(t) : std::string());
            for (int i = 0; i < kLines; ++i) KVO_LOG_INFO("root", "LogSites.threads: " << i);
        });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    sweeper.join();
    const std::string log = drained();
    const LogTally t = tallyLines(log, "LogSites.threads: ");
    // Written lines and site sums come from the tally; the held lines of each client come from
    // heldFor.
    EXPECT_EQ(t.written + t.summed + heldFor(log, "thread 1") + heldFor(log, "thread 3"),
              static_cast<std::uint64_t>(kThreads * kLines));
}

// textStart keeps at most max bytes and steps back to a character boundary. The euro sign needs
// three bytes, so with max 2 nothing remains.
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
