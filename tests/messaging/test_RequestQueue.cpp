// The job queue hands requests out client by client, each client's order kept.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/messaging/RequestQueue.h"

namespace {

std::shared_ptr<RequestInfo> job(const std::string& key, int32_t id) {
    return std::make_shared<RequestInfo>("VideoDetectAnalyze", key, id, nullptr);
}

using Popped = std::vector<std::pair<std::string, int32_t>>;

Popped drain(RequestQueue& queue) {
    Popped popped;
    while (auto request = queue.pop()) popped.emplace_back(request->clientKey, request->requestID);
    return popped;
}

}  // namespace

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
        for (const auto& [key, id] : c.pushed) queue.push(job(key, id));
        EXPECT_EQ(queue.size(), c.pushed.size());
        EXPECT_EQ(drain(queue), c.popped);
        EXPECT_TRUE(queue.empty());
    }
}

TEST(RequestQueue, AClientThatRanDryRejoinsAtTheBack) {
    RequestQueue queue;
    queue.push(job("a", 1));
    queue.push(job("b", 1));
    EXPECT_EQ(queue.pop()->clientKey, "a");
    queue.push(job("a", 2));  // behind b, who waited
    EXPECT_EQ(drain(queue), (Popped{{"b", 1}, {"a", 2}}));
}

TEST(RequestQueue, ThousandsQueuedByOneClientDelayAnotherByOneTurn) {
    RequestQueue queue;
    for (int32_t id = 1; id <= 1000; ++id) queue.push(job("backlog", id));
    queue.push(job("single", 1));
    EXPECT_EQ(queue.pop()->clientKey, "backlog");
    EXPECT_EQ(queue.pop()->clientKey, "single");
    EXPECT_EQ(queue.size(), 999u);
}

TEST(RequestQueue, TakeRemovesOneRequestAndTakeAllAClient) {
    RequestQueue queue;
    for (int32_t id = 1; id <= 3; ++id) queue.push(job("a", id));
    queue.push(job("b", 1));
    queue.push(job("b", 2));

    EXPECT_EQ(queue.take("a", 9), nullptr);
    EXPECT_EQ(queue.take("c", 1), nullptr);
    EXPECT_EQ(queue.take("b", 1)->requestID, 1);
    EXPECT_EQ(queue.queuedFor("b"), 1u);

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
    queue.push(job("a", 1));
    queue.push(job("b", 3));
    EXPECT_NE(queue.take("a", 1), nullptr);
    EXPECT_EQ(drain(queue), (Popped{{"b", 3}}));
}

namespace {

// A queue built by `pushed`, each request stamped with its place in it (from 1).
RequestQueue stamped(const std::vector<std::pair<std::string, int32_t>>& pushed) {
    RequestQueue queue;
    std::uint64_t arrival = 0;
    for (const auto& [key, id] : pushed) {
        auto request = job(key, id);
        request->arrival = ++arrival;
        queue.push(std::move(request));
    }
    return queue;
}

std::string longestKey(const RequestQueue& queue) {
    const auto longest = queue.longestBacklog();
    return longest.clientKey ? *longest.clientKey : "";
}

}  // namespace

TEST(RequestQueue, TheLongestBacklogFollowsEveryChange) {
    using Step = std::function<void(RequestQueue&)>;
    const std::vector<std::pair<std::string, int32_t>> start = {{"a", 1}, {"b", 1}, {"b", 2}, {"c", 1},
                                                                {"b", 3}, {"c", 2}, {"c", 3}, {"c", 4}};
    const struct {
        const char* name;
        Step step;
        std::string key;
        std::size_t count;
    } cases[] = {
        {"as pushed", [](RequestQueue&) {}, "c", 4},
        {"a turn of pops",
         [](RequestQueue& q) {
             for (int i = 0; i < 3; ++i) q.pop();
         },
         "c", 3},
        {"takes from two clients",
         [](RequestQueue& q) {
             q.take("c", 2);
             q.take("b", 1);
         },
         "c", 3},
        {"takeAll of the longest", [](RequestQueue& q) { q.takeAll("c"); }, "b", 3},
        {"takeNewest of the longest",
         [](RequestQueue& q) {
             q.takeNewest("c");
             q.takeNewest("c");
         },
         "b", 3},
        {"a push past the longest",
         [](RequestQueue& q) {
             for (int32_t id = 2; id <= 5; ++id) q.push(job("a", id));
         },
         "a", 5},
        {"drained", [](RequestQueue& q) { drain(q); }, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestQueue queue = stamped(start);
        c.step(queue);
        EXPECT_EQ(longestKey(queue), c.key);
        EXPECT_EQ(queue.longestBacklog().count, c.count);
    }
}

TEST(RequestQueue, TakeNewestTakesTheClientsLastAndKeepsTheRest) {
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
    const auto taken = queue.takeAll("a", 4);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]->requestID, 1);
    EXPECT_EQ(taken[1]->requestID, 2);
    EXPECT_EQ(queue.queuedFor("a"), 1u);
    EXPECT_EQ(queue.longestBacklog().count, 1u);
    EXPECT_TRUE(queue.takeAll("a", 4).empty());
    EXPECT_EQ(queue.take("a", 3, 5)->requestID, 3);
    EXPECT_EQ(drain(queue), (Popped{{"b", 1}}));
}
