// One connection's record: line framing, request id lifetimes and key changes.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kvo/log/log.hpp"
#include "server/messaging/UVClientHandler.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualClock.h"

namespace {

using vexa::test::LogCapture;
using vexa::test::ManualClock;

// Lowers logging to errors only for one scope and puts the earlier level back on destruction. The
// member initializer reads the current level before the constructor body changes it, so the saved
// level is the caller's own.
struct QuietLog {
    int level = kvo::log::getLevel();
    QuietLog() { kvo::log::setLevel(kvo::log::error); }
    ~QuietLog() { kvo::log::setLevel(level); }
};

// Builds one compact message with no line feed, so each caller chooses where the frame ends. For
// example, msg(5) gives {"msgtype":"client","requestid":5}. The key order matters, because the
// refusal logs quote this exact text.
std::string msg(int id, const std::string& type = "client") {
    return R"({"msgtype":")" + type + R"(","requestid":)" + std::to_string(id) + "}";
}

// Used only where a refused append would mean the test itself went wrong: every byte passed here
// stays within the pending-line cap.
void append(UVClientHandler& h, const std::string& bytes) { ASSERT_TRUE(h.AppendData(bytes.data(), bytes.size())); }

// Every handler built by these tests gets this one address as its handle, so handles never tell
// two handlers apart here.
int handleTag = 0;
ClientHandle someHandle() { return &handleTag; }

}  // namespace

// ---- framing -------------------------------------------------------------

TEST(UVClientHandlerFraming, TwoMessagesInOneAppendComeOutInOrder) {
    UVClientHandler h(someHandle());
    append(h, msg(1) + "\n" + msg(2, "request") + "\n");
    nlohmann::json m;
    // Each CheckData hands out one complete line, oldest first.
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"], 1);
    EXPECT_EQ(m["msgtype"], "client");
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"], 2);
    EXPECT_EQ(m["msgtype"], "request");
    // Once no line feed is left in the buffer, CheckData returns false.
    EXPECT_FALSE(h.CheckData(m));
}

TEST(UVClientHandlerFraming, SplitMessageWaitsForItsLineFeedAndTailStays) {
    UVClientHandler h(someHandle());
    const std::string first = msg(1);
    nlohmann::json m;
    append(h, first.substr(0, 5));
    // Five bytes with no line feed are not yet a message.
    EXPECT_FALSE(h.CheckData(m));
    append(h, first.substr(5));
    // The full text is still held back, because it is framed only by its line feed.
    EXPECT_FALSE(h.CheckData(m));
    const std::string second = msg(2);
    append(h, "\n" + second.substr(0, 7));
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"], 1);
    // The seven bytes after the line feed have no line feed of their own, so they stay buffered
    // instead of being parsed or dropped.
    EXPECT_FALSE(h.CheckData(m));
    append(h, second.substr(7) + "\r\n");  // the kept tail completes the second message
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"], 2);
}

TEST(UVClientHandlerFraming, DroppedLinesAreConsumedWithTheirReason) {
    struct Case {
        std::string line;
        std::string reason;
    };
    const std::string badJson = "incoming message BAD JSON";
    const std::string badFields = "incoming message BAD requestID/msgType";
    // An empty or truncated line fails the JSON parse. Everything else parses but breaks the field
    // rules. The value must be a JSON object. requestid must be a JSON integer within int32: 1.0,
    // "7" and true are refused even though they look like 1, 7 and a number, and 2147483648 and
    // -2147483649 lie one past each bound. msgtype must be a string. Both fields must be present.
    const Case cases[] = {
        {"", badJson},
        {"{\"requestid\":1,", badJson},
        {"[1,2]", badFields},
        {"42", badFields},
        {"null", badFields},
        {R"({"requestid":"7","msgtype":"client"})", badFields},
        {R"({"requestid":1.0,"msgtype":"client"})", badFields},
        {R"({"requestid":true,"msgtype":"client"})", badFields},
        {R"({"requestid":2147483648,"msgtype":"client"})", badFields},
        {R"({"requestid":-2147483649,"msgtype":"client"})", badFields},
        {R"({"requestid":1,"msgtype":5})", badFields},
        {R"({"msgtype":"client"})", badFields},
        {R"({"requestid":1})", badFields},
    };
    // A fresh capture and handler for each case, so a log line or an id left by an earlier case
    // cannot satisfy this case's checks.
    for (const auto& c : cases) {
        SCOPED_TRACE("line: " + c.line);
        LogCapture log;
        UVClientHandler h(someHandle());
        append(h, c.line + "\n" + msg(9) + "\n");
        nlohmann::json m;
        EXPECT_FALSE(h.CheckData(m));
        // A refused line leaves the output untouched: m was default-constructed, and it is still
        // null.
        EXPECT_TRUE(m.is_null());
        EXPECT_TRUE(log.contains(c.reason + "  oneMessage=" + c.line)) << log.text();
        // A line refused on its fields registers no request id, even when it carried one.
        EXPECT_EQ(h.CountRequests(), 0);
        ASSERT_TRUE(h.CheckData(m));  // the next line is unaffected
        EXPECT_EQ(m["requestid"], 9);
    }
}

// Together with the refused 2147483648 and -2147483649 cases above, this pins the accepted range
// to exactly [-2147483648, 2147483647].
TEST(UVClientHandlerFraming, Int32BoundsAreAccepted) {
    UVClientHandler h(someHandle());
    append(h, R"({"requestid":2147483647,"msgtype":"x"})"
              "\n"
              R"({"requestid":-2147483648,"msgtype":"x"})"
              "\n");
    nlohmann::json m;
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"].get<int64_t>(), 2147483647);
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"].get<int64_t>(), -2147483648LL);
}

// A line nested 100000 arrays deep is refused as bad JSON and registers no id. Twenty levels on
// the next line parse normally, so the refusal costs only the deep line.
TEST(UVClientHandlerFraming, DeeplyNestedDocumentIsRefusedAsBadJson) {
    LogCapture log;
    UVClientHandler h(someHandle());
    const std::string deep =
        R"({"requestid":1,"msgtype":"x","p":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::string modest =
        R"({"requestid":2,"msgtype":"x","p":)" + std::string(20, '[') + std::string(20, ']') + "}";
    append(h, deep + "\n" + modest + "\n");
    nlohmann::json m;
    EXPECT_FALSE(h.CheckData(m));
    EXPECT_TRUE(log.contains("incoming message BAD JSON"));
    EXPECT_FALSE(h.HasRequestID(1));
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"], 2);
}

TEST(UVClientHandlerFraming, MarkedHandlerYieldsNothingAndReleasesItsBuffer) {
    QuietLog quiet;
    UVClientHandler h(someHandle());
    ASSERT_TRUE(h.addRequestID(7));
    // One complete line, then cap minus one bytes with no line feed. The pending part fits the cap
    // while the whole buffer exceeds it, which the capacity check then confirms.
    const std::string partial = msg(1) + "\n" + std::string(kMaxAccumulatorBytes - 1, 'x');
    ASSERT_TRUE(h.AppendData(partial.data(), partial.size()));
    ASSERT_GT(h.BufferCapacity(), kMaxAccumulatorBytes);
    // Marking drops every buffered byte, including the complete line in front, and gives the
    // memory back.
    h.PrepareForDelete();
    EXPECT_LT(h.BufferCapacity(), 64u);
    EXPECT_EQ(h.LinesWaiting(), 0u);
    nlohmann::json m;
    EXPECT_FALSE(h.CheckData(m));
    // The key and ids stay for a reconnect; the unread bytes are gone for good.
    ASSERT_TRUE(h.SetClientKey("0123456789abcdef", true));
    // Even after a key change that clears the mark, nothing comes back: the dropped bytes are not
    // restored.
    EXPECT_FALSE(h.CheckData(m));
    EXPECT_EQ(h.CountRequests(), 1);
    EXPECT_TRUE(h.AppendData(partial.data(), partial.size()));  // the cap counts from zero again
}

TEST(UVClientHandlerFraming, ALargeLineLeavesNoLargeBufferBehind) {
    QuietLog quiet;
    UVClientHandler h(someHandle());
    // A 900000-byte line followed by its line feed, so the whole line is complete in one append.
    const std::string large = "{\"msgtype\":\"x\",\"requestid\":1,\"pad\":\"" + std::string(900000, 'p') + "\"}\n";
    ASSERT_TRUE(h.AppendData(large.data(), large.size()));
    ASSERT_TRUE(h.AppendData(msg(2).data(), msg(2).size()));  // the start of the next line stays
    nlohmann::json m;
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"], 1);
    // Consuming the large line also shrinks the buffer to the kept size. The unfinished second
    // message survives the shrink, as the next step shows.
    EXPECT_LE(h.BufferCapacity(), kKeptBufferBytes);
    ASSERT_TRUE(h.AppendData("\n", 1));
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"], 2);
}

TEST(UVClientHandlerFraming, PendingLineIsCappedCompleteLinesAreNot) {
    QuietLog quiet;  // keeps the megabyte lines out of the test output
    UVClientHandler h(someHandle());
    // Half the cap, so two of these fill a pending line exactly to the cap.
    const std::string chunk(kMaxAccumulatorBytes / 2, 'x');
    EXPECT_TRUE(h.AppendData(chunk.data(), chunk.size()));
    EXPECT_TRUE(h.AppendData(chunk.data(), chunk.size()));  // exactly the cap
    EXPECT_FALSE(h.AppendData("y", 1));                     // one byte over: refused
    // A refused append adds nothing, so the pending line is still exactly at the cap. The line
    // feed is accepted, and it empties the pending part.
    EXPECT_TRUE(h.AppendData("\n", 1));                     // nothing was appended before
    // The whole buffer may pass the cap while the part after its last line feed stays within it.
    EXPECT_TRUE(h.AppendData(chunk.data(), chunk.size()));
    // The cap applies to what follows the last line feed after the append. A leading line feed
    // does not help when cap plus one bytes come after it. The whole append is refused, and the
    // earlier half chunk remains pending.
    const std::string bigTail = "\n" + std::string(kMaxAccumulatorBytes + 1, 'z');
    EXPECT_FALSE(h.AppendData(bigTail.data(), bigTail.size()));
    // The leading line feed ends the pending half chunk, and exactly cap bytes follow it, so the
    // append fits.
    const std::string fits = "\n" + std::string(kMaxAccumulatorBytes, 'z');
    EXPECT_TRUE(h.AppendData(fits.data(), fits.size()));
    EXPECT_FALSE(h.AppendData("z", 1));

    // Consuming lines does not change the pending line: still at the cap.
    nlohmann::json m;
    EXPECT_FALSE(h.CheckData(m));  // the long x line is bad JSON
    EXPECT_FALSE(h.CheckData(m));  // the second x line too
    EXPECT_FALSE(h.CheckData(m));  // no line feed left
    // Reading lines only consumes complete ones, so the unterminated z run still sits at the cap.
    EXPECT_FALSE(h.AppendData("z", 1));
    const std::string finish = "\n" + msg(3) + "\n";
    // The leading line feed closes the z run, and msg(3) arrives whole, so the pending part is
    // empty again.
    EXPECT_TRUE(h.AppendData(finish.data(), finish.size()));
    EXPECT_FALSE(h.CheckData(m));  // the z line
    ASSERT_TRUE(h.CheckData(m));
    EXPECT_EQ(m["requestid"], 3);
}

// ---- request ids ---------------------------------------------------------

TEST_F(ManualClock, DuplicateOnOneConnectionRefusedAndRefreshed) {
    LogCapture log;
    UVClientHandler a(someHandle());
    UVClientHandler b(someHandle());
    // Request ids are kept per connection: b takes 5 while a already holds it.
    append(a, msg(5) + "\n" + msg(5) + "\n");
    append(b, msg(5) + "\n");
    nlohmann::json m;
    EXPECT_TRUE(a.CheckData(m));
    EXPECT_TRUE(b.CheckData(m));  // same id, other connection
    // The repeated 5 is refused. It is logged twice, once for the duplicate id and once with the
    // whole line, and the list still holds one entry.
    EXPECT_FALSE(a.CheckData(m));
    EXPECT_TRUE(log.contains("DUPLICATE requestID=5"));
    EXPECT_TRUE(log.contains("addRequestID FAILED  oneMessage=" + msg(5)));
    EXPECT_EQ(a.CountRequests(), 1);
}

// Registered at 0 and refused at 500000, so the entry's time becomes 500000. At 700000, adding 2
// sweeps out entries older than 600000 ms. Entry 1 is only 200000 ms old and stays.
TEST_F(ManualClock, RefusedDuplicateRestartsItsLifetime) {
    UVClientHandler h(someHandle());
    ASSERT_TRUE(h.addRequestID(1));
    advanceMs(500000);
    EXPECT_FALSE(h.addRequestID(1));  // refreshed here
    advanceMs(200000);                // 700000 since registration, 200000 since refresh
    ASSERT_TRUE(h.addRequestID(2));   // would expire 1 if it had not been refreshed
    EXPECT_TRUE(h.HasRequestID(1));
}

// The sweep runs on addRequestID before the duplicate check. Ids 1 and 2 start at t. At t+600000,
// the age is exactly the limit, so nothing expires. The refusal moves 1 to t+600000. At t+600001,
// entry 2 is 600001 ms old, so it is dropped and logged, and 2 can register again.
TEST_F(ManualClock, NewRegistrationForgetsEveryIdOlderThanTenMinutes) {
    LogCapture log;
    UVClientHandler h(someHandle());
    ASSERT_TRUE(h.addRequestID(1));
    ASSERT_TRUE(h.addRequestID(2));
    advanceMs(600000);
    ASSERT_TRUE(h.addRequestID(3));  // an age of exactly 600000 ms has not run out
    EXPECT_FALSE(h.addRequestID(1));
    EXPECT_EQ(h.CountRequests(), 3);
    fakeNow += 1;                    // 2 is now just over; 1 was refreshed by its refusal
    ASSERT_TRUE(h.addRequestID(2));  // forgotten before the duplicate check: free again
    EXPECT_TRUE(log.contains("expiring requestID=2"));
    EXPECT_TRUE(h.HasRequestID(1));

    // Each remaining entry is now at least 600001 ms old, including 1, which HasRequestID just
    // refreshed. The sweep leaves only the new 5.
    advanceMs(600001);  // all out of time
    ASSERT_TRUE(h.addRequestID(5));
    nlohmann::json ids;
    h.QueryRequests(ids);
    EXPECT_EQ(ids, nlohmann::json::parse(R"([{"requestid":5}])"));
}

TEST_F(ManualClock, HasRequestIDRefreshesTheEntry) {
    UVClientHandler h(someHandle());
    ASSERT_TRUE(h.addRequestID(1));
    advanceMs(599000);
    // A successful lookup resets the entry's time to 599000. At 601000, entry 1 is only 2000 ms
    // old and survives the sweep. A failed lookup adds nothing.
    EXPECT_TRUE(h.HasRequestID(1));
    EXPECT_FALSE(h.HasRequestID(2));
    advanceMs(2000);
    ASSERT_TRUE(h.addRequestID(2));
    EXPECT_EQ(h.CountRequests(), 2);
}

TEST_F(ManualClock, MarkTimeIsTheFirstMarking) {
    UVClientHandler h(someHandle());
    advanceMs(700000);
    // Before any marking, the expiry time counts from construction.
    EXPECT_TRUE(h.MarkedForDeleteExpired());  // counts from creation before any marking
    h.PrepareForDelete();
    EXPECT_FALSE(h.MarkedForDeleteExpired());
    advanceMs(400000);
    h.PrepareForDelete();  // a second marking keeps the first time
    EXPECT_TRUE(h.IsMarkedForDelete());
    advanceMs(200001);
    // 600001 ms after the first marking, the marked handler has run out of time. Had the second
    // marking reset the time, only 200001 ms would have passed.
    EXPECT_TRUE(h.MarkedForDeleteExpired());
}

// ---- key and request lists -----------------------------------------------

TEST(UVClientHandlerKey, SetOnceAndResetMark) {
    UVClientHandler h(someHandle());
    EXPECT_TRUE(h.NoClientKey());
    h.PrepareForDelete();
    // With false, the key is set but the delete mark stays. The g handler below shows that true
    // clears the mark.
    ASSERT_TRUE(h.SetClientKey("aaaaaaaaaaaa", false));
    EXPECT_TRUE(h.IsMarkedForDelete());
    EXPECT_FALSE(h.NoClientKey());
    // A key can be set only once. A second call is refused whatever its flag, and the key and the
    // mark stay as they were.
    EXPECT_FALSE(h.SetClientKey("bbbbbbbbbbbb", true));
    EXPECT_EQ(h.GetClientKey(), "aaaaaaaaaaaa");
    EXPECT_TRUE(h.IsMarkedForDelete());  // a refused call changes nothing

    UVClientHandler g(someHandle());
    g.PrepareForDelete();
    ASSERT_TRUE(g.SetClientKey("cccccccccccc", true));
    EXPECT_FALSE(g.IsMarkedForDelete());
}

TEST(UVClientHandlerKey, MatchesOnlyExactKeysOfTenOrMore) {
    UVClientHandler shortKey(someHandle());
    // A stored key shorter than ten characters never matches, not even itself. Keys of eight and
    // nine characters both fail.
    ASSERT_TRUE(shortKey.SetClientKey("241-6078", false));
    EXPECT_FALSE(shortKey.MatchesClientKey("241-6078"));
    UVClientHandler nine(someHandle());
    ASSERT_TRUE(nine.SetClientKey("123456789", false));
    EXPECT_FALSE(nine.MatchesClientKey("123456789"));
    UVClientHandler ten(someHandle());
    ASSERT_TRUE(ten.SetClientKey("1234567890", false));
    EXPECT_TRUE(ten.MatchesClientKey("1234567890"));
    // From ten characters up, only exact equality matches: an extra trailing space fails, and so
    // does a one-character-shorter prefix.
    EXPECT_FALSE(ten.MatchesClientKey("1234567890 "));
    EXPECT_FALSE(ten.MatchesClientKey("123456789"));
    UVClientHandler none(someHandle());
    // With no key set, nothing matches, not even the empty string.
    EXPECT_FALSE(none.MatchesClientKey(""));
}

TEST(UVClientHandlerKey, LogLinesShowOnlyTheKeyPrefix) {
    LogCapture log;
    UVClientHandler h(someHandle());
    const std::string key = "abcdef0123456789abcdef0123456789";
    ASSERT_TRUE(h.SetClientKey(key, false));
    EXPECT_FALSE(h.SetClientKey(key, false));
    EXPECT_FALSE(h.NoClientKey());
    h.PrepareForDelete();
    nlohmann::json m;
    append(h, msg(1) + "\n");
    h.CheckData(m);
    const std::string text = log.text();
    // No log line from setting, refusing, marking or reading carries the full 32-character key,
    // only its first eight characters. The peer part is empty for these handlers.
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("newClientKey=abcdef01  peer=\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FAILED non-empty clientKey=abcdef01\n"), std::string::npos) << text;
    EXPECT_EQ(keyForLog(key), "abcdef01");
    // A key shorter than eight characters is shown whole.
    EXPECT_EQ(keyForLog("abc"), "abc");
}

TEST(UVClientHandlerRequests, QueryRequestsAppendsInListOrder) {
    UVClientHandler h(someHandle());
    nlohmann::json ids;
    EXPECT_TRUE(h.QueryRequests(ids));
    // An empty list still reports success, but leaves ids null rather than making an empty array.
    EXPECT_TRUE(ids.is_null());
    ASSERT_TRUE(h.addRequestID(7));
    ASSERT_TRUE(h.addRequestID(-3));
    EXPECT_TRUE(h.QueryRequests(ids));
    // Entries come out in registration order, not sorted, and negative ids are allowed.
    EXPECT_EQ(ids, nlohmann::json::parse(R"([{"requestid":7},{"requestid":-3}])"));
}

TEST(UVClientHandlerRequests, CopyRequestsMovesTheEntries) {
    auto oldConn = std::make_shared<UVClientHandler>(someHandle());
    UVClientHandler newConn(someHandle());
    ASSERT_TRUE(newConn.addRequestID(1));
    ASSERT_TRUE(oldConn->addRequestID(2));
    ASSERT_TRUE(oldConn->addRequestID(1));
    // Returns 2, the number of entries taken from the old connection, although only id 2 is new to
    // the list. The old list is emptied, and the shared id 1 keeps its earlier place.
    EXPECT_EQ(newConn.CopyRequests(oldConn), 2);
    EXPECT_EQ(oldConn->CountRequests(), 0);
    nlohmann::json ids;
    newConn.QueryRequests(ids);
    // An id both held is kept once, in its place.
    EXPECT_EQ(ids, nlohmann::json::parse(R"([{"requestid":1},{"requestid":2}])"));
    // The old list is already empty, so a second copy moves nothing.
    EXPECT_EQ(newConn.CopyRequests(oldConn), 0);
    EXPECT_EQ(newConn.CountRequests(), 2);
}

TEST(UVClientHandlerRequests, CopyRequestsFromItselfKeepsTheList) {
    auto h = std::make_shared<UVClientHandler>(someHandle());
    ASSERT_TRUE(h->addRequestID(1));
    ASSERT_TRUE(h->addRequestID(2));
    // Copying from itself moves nothing and keeps both ids. A null source also returns 0.
    EXPECT_EQ(h->CopyRequests(h), 0);
    EXPECT_EQ(h->CountRequests(), 2);
    EXPECT_EQ(h->CopyRequests(nullptr), 0);
}
