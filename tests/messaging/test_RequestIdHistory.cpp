#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "server/messaging/RequestIdHistory.h"

namespace {

std::vector<int32_t> ids(const RequestIdHistory& history) {
    std::vector<int32_t> out;
    history.forEachNewest(SIZE_MAX, [&out](const RequestIdHistory::Entry& entry) { out.push_back(entry.requestID); });
    return out;
}

}  // namespace

TEST(RequestIdHistory, ListsInRegistrationOrderAndExpiresByLastTouch) {
    RequestIdHistory history(10);
    EXPECT_TRUE(history.add(1, 100));
    EXPECT_TRUE(history.add(2, 200));
    EXPECT_FALSE(history.add(1, 250));  // refused repeat: touched, not moved in the list
    EXPECT_TRUE(history.add(3, 300));
    EXPECT_EQ(ids(history), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(history.touch(2, 500));
    EXPECT_FALSE(history.touch(9, 600));
    EXPECT_EQ(ids(history), (std::vector<int32_t>{1, 2, 3}));

    std::vector<int32_t> expired;
    history.expireBefore(450, [&expired](const RequestIdHistory::Entry& entry) { expired.push_back(entry.requestID); });
    EXPECT_EQ(expired, (std::vector<int32_t>{1, 3}));  // by last touch: 1 at 250, 3 at 300
    EXPECT_EQ(ids(history), (std::vector<int32_t>{2}));
}

TEST(RequestIdHistory, CapacityForgetsTheLeastRecentlyTouchedFirst) {
    RequestIdHistory history(3);
    std::vector<int32_t> dropped;
    const auto onDrop = [&dropped](const RequestIdHistory::Entry& entry) { dropped.push_back(entry.requestID); };
    for (int32_t id = 1; id <= 3; ++id) EXPECT_TRUE(history.add(id, id, onDrop));
    EXPECT_TRUE(history.touch(1, 10));
    EXPECT_TRUE(history.add(4, 11, onDrop));
    EXPECT_TRUE(history.add(5, 12, onDrop));
    EXPECT_EQ(dropped, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(ids(history), (std::vector<int32_t>{1, 4, 5}));
    EXPECT_TRUE(history.add(2, 13, onDrop));                   // forgotten, so accepted again
    EXPECT_EQ(ids(history), (std::vector<int32_t>{4, 5, 2}));  // 1, touched at 10, was the stalest

    RequestIdHistory zero(0);  // always holds at least the newest id
    EXPECT_TRUE(zero.add(1, 1));
    EXPECT_FALSE(zero.add(1, 2));
    EXPECT_EQ(zero.capacity(), 1u);
}

TEST(RequestIdHistory, TakeOverAppendsTheOtherIdsOnceWithinCapacity) {
    RequestIdHistory mine(4);
    RequestIdHistory theirs(100);
    mine.add(1, 10);
    mine.add(2, 40);
    theirs.add(3, 20);
    theirs.add(1, 30);  // held by both: keeps its place here
    theirs.add(4, 50);
    theirs.add(5, 60);
    EXPECT_EQ(mine.takeOver(theirs), 4u);
    EXPECT_EQ(theirs.size(), 0u);
    // 1 keeps its place with its later touch (30); 3, touched at 20, goes first beyond capacity.
    EXPECT_EQ(ids(mine), (std::vector<int32_t>{1, 2, 4, 5}));
    EXPECT_FALSE(mine.add(5, 70));
    EXPECT_EQ(mine.takeOver(mine), 0u);
    EXPECT_EQ(mine.size(), 4u);

    RequestIdHistory later(10);
    RequestIdHistory earlier(10);
    later.add(1, 10);
    earlier.add(1, 90);
    later.takeOver(earlier);
    later.expireBefore(50);
    EXPECT_EQ(ids(later), (std::vector<int32_t>{1}));  // the later touch of a shared id counts

    // Taken-over ids touched earlier than this one's expire first, not after them.
    RequestIdHistory fresh(10);
    RequestIdHistory stale(10);
    fresh.add(7, 100);
    stale.add(8, 10);
    fresh.takeOver(stale);
    EXPECT_EQ(ids(fresh), (std::vector<int32_t>{7, 8}));
    fresh.expireBefore(50);
    EXPECT_EQ(ids(fresh), (std::vector<int32_t>{7}));
}

TEST(RequestIdHistory, CostDoesNotGrowWithTheIdsHeld) {
    // A linear scan per message would make this take minutes.
    RequestIdHistory history(200000);
    for (int32_t id = 0; id < 200000; ++id) ASSERT_TRUE(history.add(id, id));
    for (int32_t id = 0; id < 200000; ++id) ASSERT_FALSE(history.add(id, 200000 + id));
    EXPECT_EQ(history.size(), 200000u);
}

TEST(RequestIdHistory, TheNewestIdsAreListedWithoutPassingTheOthers) {
    RequestIdHistory history(100000);
    for (int32_t id = 1; id <= 100000; ++id) ASSERT_TRUE(history.add(id, id));
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{641}}) {
        SCOPED_TRACE(count);
        std::vector<int32_t> visited;
        const std::size_t passed = history.forEachNewest(
            count, [&visited](const RequestIdHistory::Entry& entry) { visited.push_back(entry.requestID); });
        // A walk from the oldest that visits only the newest passes all 100,000.
        EXPECT_EQ(passed, count);
        ASSERT_EQ(visited.size(), count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(visited[i], static_cast<int32_t>(100000 - count + 1 + i));
    }
    RequestIdHistory few(10);
    for (int32_t id : {5, 3, 9}) ASSERT_TRUE(few.add(id, 0));
    EXPECT_EQ(ids(few), (std::vector<int32_t>{5, 3, 9}));
    std::vector<int32_t> newestTwo;
    EXPECT_EQ(few.forEachNewest(
                  2, [&newestTwo](const RequestIdHistory::Entry& entry) { newestTwo.push_back(entry.requestID); }),
              2u);
    EXPECT_EQ(newestTwo, (std::vector<int32_t>{3, 9}));
    EXPECT_EQ(few.forEachNewest(SIZE_MAX, [](const RequestIdHistory::Entry&) {}), 3u);
}
