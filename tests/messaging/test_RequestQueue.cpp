// The job queue hands requests out client by client, each client's order kept.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/messaging/RequestQueue.h"

namespace {

// Requests get no arrival stamp here; tests that compare arrival order build their queue with
// stamped instead.
std::shared_ptr<RequestInfo> job(const std::string& key, int32_t id) {
    return std::make_shared<RequestInfo>("VideoDetectAnalyze", key, id, nullptr);
}

using Popped = std::vector<std::pair<std::string, int32_t>>;

// Pops until pop returns null, recording client key and id in the order handed out.
Popped drain(RequestQueue& queue) {
    Popped popped;
    while (auto request = queue.pop()) popped.emplace_back(request->clientKey, request->requestID);
    return popped;
}

}  // namespace

// Clients take turns in the order they first queued; in the backlog case a's three requests come
// out as a1, b1, a2, a3.
TEST(RequestQueue, ClientsTakeTurnsAndKeepTheirOwnOrder) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, int32_t>> pushed;
        Popped popped;
    } cases[] = {
        {"one client keeps first in, first out", {{"a", 1}, {"a", 2}, {"a", 3}}, {{"a", 1}, {"a", 2}, {"a", 3}}},
        {"a backlog does not stand before a single request",
         {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 1}},
         {{"a", 1}, {"b", 1}, {"a", 2}, {"a", 3}}},
        {"three clients in turn",
         {{"a", 1}, {"a", 2}, {"b", 1}, {"b", 2}, {"c", 1}},
         {{"a", 1}, {"b", 1}, {"c", 1}, {"a", 2}, {"b", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestQueue queue;
        for (const auto& [key, id] : c.pushed) queue.push(job(key, id), 1);
        EXPECT_EQ(queue.size(), c.pushed.size());
        EXPECT_EQ(drain(queue), c.popped);
        EXPECT_TRUE(queue.empty());
    }
}

// Popping a1 leaves a with nothing queued, so it leaves the turn; a2 then rejoins after b, not
// before it.
TEST(RequestQueue, AClientThatRanDryRejoinsAtTheBack) {
    RequestQueue queue;
    queue.push(job("a", 1), 1);
    queue.push(job("b", 1), 1);
    EXPECT_EQ(queue.pop()->clientKey, "a");
    queue.push(job("a", 2), 1);  // behind b, who waited
    EXPECT_EQ(drain(queue), (Popped{{"b", 1}, {"a", 2}}));
}

TEST(RequestQueue, ThousandsQueuedByOneClientDelayAnotherByOneTurn) {
    RequestQueue queue;
    for (int32_t id = 1; id <= 1000; ++id) queue.push(job("backlog", id), 1);
    queue.push(job("single", 1), 1);
    // Of the 1,001 queued, backlog's first goes, then single's only request, leaving 999 of
    // backlog's.
    EXPECT_EQ(queue.pop()->clientKey, "backlog");
    EXPECT_EQ(queue.pop()->clientKey, "single");
    EXPECT_EQ(queue.size(), 999u);
}

TEST(RequestQueue, TakeRemovesOneRequestAndTakeAllAClient) {
    RequestQueue queue;
    for (int32_t id = 1; id <= 3; ++id) queue.push(job("a", id), 1);
    queue.push(job("b", 1), 1);
    queue.push(job("b", 2), 1);

    // take finds a request by client and id; an id the client never queued and a client with
    // nothing queued both give null and leave the queue as it was.
    EXPECT_EQ(queue.take("a", 9), nullptr);
    EXPECT_EQ(queue.take("c", 1), nullptr);
    EXPECT_EQ(queue.take("b", 1)->requestID, 1);
    EXPECT_EQ(queue.queuedFor("b"), 1u);

    // takeAll hands back the client's requests oldest first.
    const auto all = queue.takeAll("a");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->requestID, 1);
    EXPECT_EQ(all[2]->requestID, 3);
    EXPECT_EQ(queue.queuedFor("a"), 0u);
    EXPECT_EQ(queue.size(), 1u);
    // A client taken out entirely leaves the turn: the next pop is b's.
    EXPECT_EQ(drain(queue), (Popped{{"b", 2}}));
    EXPECT_TRUE(queue.takeAll("a").empty());

    // Emptied by take, a client is gone from the ring too.
    queue.push(job("a", 1), 1);
    queue.push(job("b", 3), 1);
    EXPECT_NE(queue.take("a", 1), nullptr);
    EXPECT_EQ(drain(queue), (Popped{{"b", 3}}));
}

namespace {

struct Pushed {
    std::string key;
    int32_t id;
    // Defaults to 1 byte, so only the cases that weigh requests name a size.
    std::size_t bytes = 1;
};

// A queue built by `pushed`, each request stamped with its place in it (from 1).
RequestQueue stamped(const std::vector<Pushed>& pushed) {
    RequestQueue queue;
    std::uint64_t arrival = 0;
    for (const auto& p : pushed) {
        auto request = job(p.key, p.id);
        // Stamps run 1, 2, 3 in push order, which is what the tie-breaks on the newest arrival
        // compare.
        request->arrival = ++arrival;
        queue.push(std::move(request), p.bytes);
    }
    return queue;
}

std::string longestKey(const RequestQueue& queue) {
    const auto longest = queue.longestBacklog();
    // Maps a missing client key, as on an empty queue, to an empty string.
    return longest.clientKey ? *longest.clientKey : "";
}

}  // namespace

// Start: a holds 2 bytes in 1 job, b 9 bytes in 3 and c 11 bytes in 2, stamped a1=1, b1=2, b2=3,
// c1=4, b3=5, c2=6; each case names the client expected longest by bytes with its count and bytes.
TEST(RequestQueue, TheLongestBacklogByBytesFollowsEveryChange) {
    using Step = std::function<void(RequestQueue&)>;
    // By count b has the most; by bytes c, then b.
    const std::vector<Pushed> start = {{"a", 1, 2}, {"b", 1, 3}, {"b", 2, 3}, {"c", 1, 10}, {"b", 3, 3}, {"c", 2, 1}};
    const struct {
        const char* name;
        Step step;
        std::string key;
        std::size_t count;
        std::size_t bytes;
    } cases[] = {
        {"as pushed", [](RequestQueue&) {}, "c", 2, 11},
        {"a turn of pops",
         [](RequestQueue& q) {
             // Pops a1, b1 and c1, one per client in turn, leaving b with b2 and b3 (6 bytes) and
             // c with c2 (1 byte).
             for (int i = 0; i < 3; ++i) q.pop();
         },
         "b", 2, 6},
        {"take of the largest", [](RequestQueue& q) { q.take("c", 1); }, "b", 3, 9},
        {"takeAll of the longest", [](RequestQueue& q) { q.takeAll("c"); }, "b", 3, 9},
        {"takeNewest of the longest",
         [](RequestQueue& q) {
             // Takes c2 then c1, emptying c.
             q.takeNewest("c");
             q.takeNewest("c");
         },
         "b", 3, 9},
        {"a push past the longest", [](RequestQueue& q) { q.push(job("a", 2), 10); }, "a", 2, 12},
        // b's newest arrived last, so b gives way before c.
        {"a tie",
         [](RequestQueue& q) {
             // Stamped 7, after c2's 6, b4 brings b level with c at 11 bytes; the longest is then
             // b, whose newest job arrived later, with count 4.
             auto last = job("b", 4);
             last->arrival = 7;
             q.push(last, 2);
         },
         "b", 4, 11},
        {"drained", [](RequestQueue& q) { drain(q); }, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestQueue queue = stamped(start);
        c.step(queue);
        EXPECT_EQ(longestKey(queue), c.key);
        EXPECT_EQ(queue.longestBacklog().count, c.count);
        EXPECT_EQ(queue.longestBacklog().bytes, c.bytes);
    }
}

// makeRoom takes the newest job of the client holding the most bytes until the arrival fits both
// limits, and refuses when the arrival's own client, counted with the arrival, would be that
// client; ties go against the client whose newest job arrived last, the arrival counting as
// newest.
TEST(RequestQueue, MakeRoomTakesTheNewestOfTheLargestBacklogsOrRefusesTheArrival) {
    const struct {
        const char* name;
        std::vector<Pushed> queued;
        Pushed arrival;  // its id unused
        RequestQueue::Limits limits;
        bool fits;
        Popped displaced;
    } cases[] = {
        {"room to spare", {{"a", 1, 5}}, {"a", 0, 5}, {2, 10}, true, {}},
        {"full by count: the most bytes give way, not the most jobs",
         {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 1, 10}},
         {"c", 0, 1},
         {4, 100},
         true,
         {{"b", 1}}},
        {"full by bytes: as many as needed",
         {{"a", 1, 5}, {"a", 2, 5}, {"a", 3, 5}, {"b", 1, 6}},
         {"c", 0, 8},
         {100, 21},
         true,
         {{"a", 3}, {"a", 2}}},
        {"the largest changes as jobs go",
         {{"a", 1, 4}, {"a", 2, 4}, {"b", 1, 7}},
         {"c", 0, 5},
         {100, 15},
         true,
         {{"a", 2}, {"b", 1}}},
        {"a tie: the newest arrival gives way", {{"a", 1, 5}, {"b", 1, 5}}, {"c", 0, 1}, {2, 100}, true, {{"b", 1}}},
        {"the arrival's client would hold the most", {{"a", 1, 5}, {"b", 1, 3}}, {"b", 0, 3}, {100, 10}, false, {}},
        {"a tie with the arrival: it gives way", {{"a", 1, 5}, {"b", 1, 2}}, {"b", 0, 3}, {100, 9}, false, {}},
        {"its own older jobs never give way for it", {{"b", 1, 5}}, {"b", 0, 1}, {1, 100}, false, {}},
        {"too little above the arrival's backlog: nothing taken",
         {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"a", 5, 4}},
         {"c", 0, 6},
         {100, 9},
         false,
         {}},
        {"larger than the bound alone", {}, {"c", 0, 11}, {100, 10}, false, {}},
    };
    // In the too-little case, taking a5 leaves 4 + 6 = 10, still over 9, and c's 6 would then top
    // a's remaining 4, so nothing is taken at all: every refusal here leaves the queue unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestQueue queue = stamped(c.queued);
        const std::size_t count = queue.size();
        const std::size_t bytes = queue.bytes();
        std::vector<std::shared_ptr<RequestInfo>> displaced;
        // In the full-by-bytes case 21 queued plus 8 arriving exceeds 21: a3 goes (a from 15 to
        // 10, total 24), then a2, as a's 10 still tops b's 6, bringing the total to 19.
        EXPECT_EQ(queue.makeRoom(c.arrival.key, c.arrival.bytes, c.limits, displaced), c.fits);
        Popped taken;
        std::size_t takenBytes = 0;
        for (const auto& request : displaced) taken.emplace_back(request->clientKey, request->requestID);
        // Sums the bytes of each displaced request by matching its key and id against the queued
        // list; the arrival's id 0 never matches a queued one.
        for (const auto& p : c.queued) {
            for (const auto& t : taken) takenBytes += t == std::make_pair(p.key, p.id) ? p.bytes : 0;
        }
        EXPECT_EQ(taken, c.displaced);
        EXPECT_EQ(queue.size(), count - taken.size());
        EXPECT_EQ(queue.bytes(), bytes - takenBytes);
        // When the arrival fits, the queue plus it must be within both the request and byte
        // limits.
        if (c.fits) {
            EXPECT_LE(queue.size() + 1, c.limits.requests);
            EXPECT_LE(queue.bytes() + c.arrival.bytes, c.limits.bytes);
        }
    }
}

TEST(RequestQueue, TakeNewestTakesTheClientsLastAndKeepsTheRest) {
    // takeNewest removes the client's latest-queued request, a3 here, leaving a1 and a2 in order;
    // a client with nothing queued gives null.
    RequestQueue queue = stamped({{"a", 1}, {"b", 1}, {"a", 2}, {"a", 3}});
    EXPECT_EQ(queue.takeNewest("a")->requestID, 3);
    EXPECT_EQ(queue.takeNewest("x"), nullptr);
    EXPECT_EQ(queue.takeNewest("b")->requestID, 1);
    EXPECT_EQ(queue.size(), 2u);
    // b emptied by takeNewest is gone from the turn as well.
    EXPECT_EQ(drain(queue), (Popped{{"a", 1}, {"a", 2}}));
}

TEST(RequestQueue, TakeAndTakeAllLeaveRequestsThatArrivedLater) {
    // Stamps: a1=1, b1=2, a2=3, a3=4.
    RequestQueue queue = stamped({{"a", 1}, {"b", 1}, {"a", 2}, {"a", 3}});
    EXPECT_EQ(queue.take("a", 2, 3), nullptr);  // a2 arrived at 3: not before 3
    // With the bound 4, takeAll takes only a1 (stamp 1) and a2 (stamp 3), oldest first, leaving a3
    // at 4.
    const auto taken = queue.takeAll("a", 4);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]->requestID, 1);
    EXPECT_EQ(taken[1]->requestID, 2);
    EXPECT_EQ(queue.queuedFor("a"), 1u);
    EXPECT_EQ(queue.longestBacklog().count, 1u);
    // What is left is a3 and b1, 1 byte each.
    EXPECT_EQ(queue.bytes(), 2u);
    // The same bound finds nothing more, since a3's stamp is 4 itself.
    EXPECT_TRUE(queue.takeAll("a", 4).empty());
    // A bound of 5 lies above a3's stamp 4, so a3 is taken.
    EXPECT_EQ(queue.take("a", 3, 5)->requestID, 3);
    EXPECT_EQ(drain(queue), (Popped{{"b", 1}}));
}
