// The load generator's pure pieces: line cutting, the conversations' checks, options, intervals.
#include <unistd.h>

#include <functional>
#include <set>

#include <docopt/docopt.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/loadgen/Exchange.hpp"
#include "bench/loadgen/LineSplitter.hpp"
#include "bench/loadgen/LoadOptions.hpp"
#include "bench/loadgen/processMemory.hpp"
#include "bench/loadgen/runCounts.hpp"

namespace {

using nlohmann::json;
using vexa::load::Verdict;

// One splitter for all chunks, so a line cut across chunks is joined. The reader always returns
// true, so feeding never stops early.
std::vector<std::string> feedAll(const std::vector<std::string_view>& chunks) {
    vexa::load::LineSplitter splitter;
    std::vector<std::string> lines;
    for (std::string_view chunk : chunks) {
        splitter.feed(chunk, [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        });
    }
    return lines;
}

TEST(LineSplitter, GivesTheSameLinesWhereverTheStreamIsCut) {
    // "tail" has no newline and never comes out. The empty line does come out, and each line keeps
    // its '\n'.
    const std::string stream = "a\nbb\n\nccc\ntail";
    const std::vector<std::string> expected = {"a\n", "bb\n", "\n", "ccc\n"};
    // Every cut position from 0 to the stream's size, both ends included, must give the same four
    // lines, and so must byte-by-byte feeding.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        const std::string_view all(stream);
        EXPECT_EQ(feedAll({all.substr(0, cut), all.substr(cut)}), expected) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(feedAll(bytes), expected);
    EXPECT_EQ(feedAll({"par", "tial", "\n"}), std::vector<std::string>{"partial\n"});
}

TEST(LineSplitter, StopsAtTheLineItsReaderRefuses) {
    vexa::load::LineSplitter splitter;
    int seen = 0;
    // The reader accepts "one" (seen 1 < 2) and refuses "two" (seen 2). feed then returns false
    // and "three" is never handed over, which leaves seen at 2.
    EXPECT_FALSE(splitter.feed("one\ntwo\nthree\n", [&](std::string_view) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2);
}

std::string progress(int id, const std::string& status) {
    return json{{"msgtype", "progress"}, {"progress", {{"status", status}}}, {"requestid", id}}.dump() + "\n";
}

// A ping conversation past its "connect", with the request id of the first ping.
std::unique_ptr<vexa::load::Exchange> connectedPing(int& pingID) {
    // The first request must be a connect. A complete answer to it carrying a client key finishes
    // it, and the next request is a ping that carries that key, empty params and a new request id.
    auto ping = vexa::load::makeExchange("ping");
    const json connect = json::parse(ping->nextRequest());
    EXPECT_EQ(connect["msgtype"], "client");
    EXPECT_EQ(connect["client"]["requesttype"], "connect");
    const json reply = {{"msgtype", "progress"},
                        {"progress", {{"status", "complete"}, {"result", {{"clientkey", "k3y"}}}}},
                        {"requestid", connect["requestid"]}};
    EXPECT_EQ(ping->onLine(reply.dump() + "\n"), Verdict::Done);
    const json request = json::parse(ping->nextRequest());
    EXPECT_EQ(request["request"]["requesttype"], "ping");
    EXPECT_EQ(request["request"]["clientkey"], "k3y");
    EXPECT_EQ(request["request"]["params"], json::object());
    pingID = request["requestid"];
    EXPECT_NE(pingID, connect["requestid"]);
    return ping;
}

TEST(PingExchange, CountsARoundTripAtCompleteAndNeverReusesAnId) {
    int id = 0;
    auto ping = connectedPing(id);
    std::set<int> ids{id};
    // Each ping takes starting (More) then complete (Done), and the following request's id must
    // not repeat any earlier one, including the first ping's.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ping->onLine(progress(id, "starting")), Verdict::More);
        EXPECT_EQ(ping->onLine(progress(id, "complete")), Verdict::Done);
        id = json::parse(ping->nextRequest())["requestid"];
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " sent twice";
    }
}

TEST(PingExchange, RefusesRepliesThatDoNotAnswerTheRequest) {
    struct Case {
        const char* name;
        std::function<std::string(int id)> reply;
    };
    // "id as a text" carries the right number as a string and is still refused, so the id's JSON
    // type is checked as well as its value.
    const Case cases[] = {
        {"not JSON", [](int) { return std::string("{\"msgtype\":\n"); }},
        {"not an object", [](int) { return std::string("[1]\n"); }},
        {"another id", [](int id) { return progress(id - 1, "starting"); }},
        {"id as a text",
         [](int id) {
             return json{{"msgtype", "progress"},
                         {"progress", {{"status", "starting"}}},
                         {"requestid", std::to_string(id)}}
                        .dump() +
                    "\n";
         }},
        {"complete before starting", [](int id) { return progress(id, "complete"); }},
        {"failed", [](int id) { return progress(id, "failed"); }},
        {"another message type",
         [](int id) {
             return json{{"msgtype", "frame"}, {"progress", {{"status", "starting"}}}, {"requestid", id}}.dump() + "\n";
         }},
    };
    // Each case gets a fresh connected conversation, so a refusal cannot come from an earlier
    // case. The problem text must name the request it was answering.
    for (const Case& c : cases) {
        int id = 0;
        auto ping = connectedPing(id);
        EXPECT_EQ(ping->onLine(c.reply(id)), Verdict::Error) << c.name;
        EXPECT_NE(ping->problem().find("request " + std::to_string(id)), std::string::npos) << ping->problem();
    }
}

TEST(PingExchange, RefusesAConnectAnswerWithoutKey) {
    auto ping = vexa::load::makeExchange("ping");
    const int id = json::parse(ping->nextRequest())["requestid"];
    // A complete answer to the connect with no result holding a client key is an error, not a
    // finished set-up.
    EXPECT_EQ(ping->onLine(progress(id, "complete")), Verdict::Error);
    EXPECT_NE(ping->problem().find("no client key"), std::string::npos) << ping->problem();
}

TEST(OtherExchanges, JudgeTheirAnswersLineByLine) {
    struct Case {
        const char* kind;
        std::vector<std::string> lines;
        std::vector<Verdict> verdicts;
    };
    // The two anchor cases answer with ids 123456 and 1 on fresh conversations and both get More,
    // so the anchor conversation is judged without holding answers to one request id.
    const Case cases[] = {
        {"anchor", {progress(123456, "starting"), progress(123456, "complete")}, {Verdict::More, Verdict::Done}},
        {"anchor", {progress(1, "starting"), "nonsense\n"}, {Verdict::More, Verdict::Error}},
        {"anchor", {"{\"msgtype\":\"frame\"}\n"}, {Verdict::Error}},
        {"redis", {"+PONG\r\n"}, {Verdict::Done}},
        {"redis", {"-ERR unknown command\r\n"}, {Verdict::Error}},
        {"redis", {"+PONG\n"}, {Verdict::Error}},
    };
    for (const Case& c : cases) {
        auto exchange = vexa::load::makeExchange(c.kind);
        ASSERT_TRUE(exchange);
        exchange->nextRequest();
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(exchange->onLine(c.lines[i]), c.verdicts[i]) << c.kind << " line " << i << ": " << c.lines[i];
        }
    }
    EXPECT_EQ(vexa::load::makeExchange("redis")->nextRequest(), "PING\r\n");
    // An unknown kind gives an empty pointer instead of throwing.
    EXPECT_FALSE(vexa::load::makeExchange("http"));
}

// Parses `args` against the load generator's usage with help handling off and passes `cores` (8
// unless given) to readLoadOptions.
vexa::load::LoadOptions options(std::vector<std::string> args, unsigned cores = 8) {
    return vexa::load::readLoadOptions(docopt::docopt(vexa::load::kUsage, args, false), cores);
}

TEST(LoadOptions, FillsTheDefaultsFromTheRun) {
    const auto defaults = options({"127.0.0.1", "9000"});
    EXPECT_EQ(defaults.kind, "ping");
    EXPECT_EQ(defaults.connections, 1);
    // Threads follow the core count but never exceed the connection count: one connection gives
    // one thread, and 32 connections on 8 cores give 8.
    EXPECT_EQ(defaults.threads, 1);  // never more threads than connections
    EXPECT_EQ(defaults.interval, defaults.seconds);
    EXPECT_EQ(defaults.serverPid, 0);
    const auto given = options({"h", "1", "--kind=redis", "--connections=32", "--seconds=2.5", "--interval=0.5",
                                "--idle=1000", "--server-pid=42"});
    EXPECT_EQ(given.threads, 8);
    EXPECT_EQ(given.interval, 0.5);
    EXPECT_EQ(given.seconds, 2.5);
    EXPECT_EQ(given.idle, 1000);
    EXPECT_EQ(given.serverPid, 42);
}

// Each bad value must throw std::invalid_argument whose message starts with the option's name and
// a colon. The positional port is named "<port>".
TEST(LoadOptions, RefusesBadValuesNamingTheOption) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"h", "0"}, "<port>"},
        {{"h", "65536"}, "<port>"},
        {{"h", "80x"}, "<port>"},
        {{"h", "1", "--kind=http"}, "--kind"},
        {{"h", "1", "--connections=0"}, "--connections"},
        {{"h", "1", "--connections=1.5"}, "--connections"},
        {{"h", "1", "--seconds=0"}, "--seconds"},
        {{"h", "1", "--seconds=-1"}, "--seconds"},
        {{"h", "1", "--seconds=nan"}, "--seconds"},
        {{"h", "1", "--idle=-1"}, "--idle"},
        {{"h", "1", "--seconds=5", "--interval=6"}, "--interval"},
        {{"h", "1", "--connections=2", "--threads=3"}, "--threads"},
        {{"h", "1", "--server-pid=0"}, "--server-pid"},
    };
    // An option that is accepted records a failure and does not stop the loop, so every case is
    // checked.
    for (const auto& [args, option] : cases) {
        try {
            options(args);
            ADD_FAILURE() << "accepted " << option << " in " << ::testing::PrintToString(args);
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(option + ":")) << e.what();
        }
    }
}

TEST(RunClock, CutsTheRunIntoIntervalsTheLastOfWhichMayBeShort) {
    const auto start = vexa::load::Clock::now();
    const vexa::load::RunClock minute{start, vexa::load::Seconds(60), vexa::load::Seconds(1)};
    EXPECT_EQ(minute.intervals(), 60u);
    // 10 s in 3 s intervals gives 4 intervals, the last one 1 s long. 9.999 s falls in interval 3,
    // while the end itself and any time before the start fall in none.
    const vexa::load::RunClock uneven{start, vexa::load::Seconds(10), vexa::load::Seconds(3)};
    EXPECT_EQ(uneven.intervals(), 4u);
    EXPECT_DOUBLE_EQ(uneven.lengthOf(3).count(), 1.0);
    EXPECT_EQ(uneven.intervalOf(start), 0u);
    EXPECT_EQ(uneven.intervalOf(start + std::chrono::milliseconds(9999)), 3u);
    EXPECT_EQ(uneven.intervalOf(uneven.end()), std::nullopt);
    EXPECT_EQ(uneven.intervalOf(start - std::chrono::milliseconds(1)), std::nullopt);

    vexa::load::Tally tally;
    tally.perInterval = {30, 30, 30, 5};
    // Each interval's count is divided by its own length: 30 / 3 s = 10 and 5 / 1 s = 5.
    EXPECT_EQ(vexa::load::intervalRates(tally, uneven), (std::vector<double>{10, 10, 10, 5}));
}

TEST(Tally, AddsCountsAndKeepsOnlyTheFirstProblems) {
    vexa::load::Tally one;
    vexa::load::Tally two;
    for (int i = 0; i < 8; ++i) one.error({"one ", std::to_string(i)});
    for (int i = 0; i < 8; ++i) two.error({"two ", std::to_string(i)});
    one.perInterval = {1, 2};
    two.perInterval = {10, 20, 30};
    // Error counts add up (8 + 8 = 16), but only the first 10 problems are kept: all 8 of one's,
    // then 2 of two's. Interval counts add index by index, and the longer list extends the
    // shorter: {1, 2} + {10, 20, 30} = {11, 22, 30}.
    one.add(two);
    EXPECT_EQ(one.errors, 16u);
    EXPECT_EQ(one.problems.size(), 10u);
    EXPECT_EQ(one.problems.front(), "one 0");
    EXPECT_EQ(one.perInterval, (std::vector<std::uint64_t>{11, 22, 30}));
}

TEST(ProcessMemory, ReadsTheResidentLineOnly) {
    // Only the VmRSS line's number is taken, and the VmHWM line before it is skipped. A missing
    // line or a value that is not a number gives nullopt.
    EXPECT_EQ(vexa::load::residentKiBOf("Name:\tx\nVmHWM:\t  999 kB\nVmRSS:\t    1234 kB\n"), 1234);
    EXPECT_EQ(vexa::load::residentKiBOf("Name:\tx\n"), std::nullopt);
    EXPECT_EQ(vexa::load::residentKiBOf("VmRSS:\tlots\n"), std::nullopt);
    EXPECT_TRUE(vexa::load::residentKiB(::getpid()).value_or(0) > 0);
}

}  // namespace
