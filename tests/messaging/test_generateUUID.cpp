// Client key uids: their form and their spread across threads.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/messaging/generateUUID.h"

namespace {

// Exactly 32 lowercase hex digits with no hyphens, holding '4' at index 12 and one of 8, 9, a or b
// at index 16: the layout of a random version-4 UUID written without dashes.
bool wellFormed(const std::string& uid) {
    if (uid.size() != 32) return false;
    for (const char c : uid) {
        if (std::string("0123456789abcdef").find(c) == std::string::npos) return false;
    }
    return uid[12] == '4' && std::string("89ab").find(uid[16]) != std::string::npos;
}

}  // namespace

// For every place, records which of the digits 8 to f appeared over 2000 draws, so that each free
// place is shown to reach all eight high values.
TEST(GenerateUUID, FormatAndEveryFreePlaceTakesHighDigits) {
    // For each free place, which of the digits 8..f were seen there.
    std::vector<std::set<char>> high(32);
    std::set<char> variantDigits;
    for (int i = 0; i < 2000; ++i) {
        const std::string uid = generateUUID();
        ASSERT_TRUE(wellFormed(uid)) << uid;
        variantDigits.insert(uid[16]);
        for (std::size_t p = 0; p < uid.size(); ++p) {
            if (uid[p] >= '8') high[p].insert(uid[p]);
        }
    }
    // All four variant digits must appear at index 16 in 2000 draws.
    EXPECT_EQ(variantDigits, (std::set<char>{'8', '9', 'a', 'b'}));
    for (std::size_t p = 0; p < 32; ++p) {
        // Indexes 12 and 16 are fixed or limited by wellFormed, so they are left out of the
        // high-digit count.
        if (p == 12 || p == 16) continue;
        // 2000 draws miss a given digit at a given place with probability (15/16)^2000.
        EXPECT_EQ(high[p].size(), 8u) << "place " << p + 1;
    }
}

TEST(GenerateUUID, DistinctAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own vector, so the draws need no lock; they are read
        // only after every join.
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kEach; ++i) drawn[t].push_back(generateUUID());
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::string> all;
    for (const auto& list : drawn) {
        for (const auto& uid : list) {
            EXPECT_TRUE(wellFormed(uid)) << uid;
            all.insert(uid);
        }
    }
    // The set collapses duplicates, so its size equals 16000 only if every uid from the eight
    // threads is distinct.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}
