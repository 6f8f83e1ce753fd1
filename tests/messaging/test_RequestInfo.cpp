// Request records: fallbacks, overwrites, subscription counts and the bytes they hold.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/messaging/RequestInfo.h"

// The constructor takes pipeline type, client key and request id in that order; with nothing set,
// each getter returns its type's empty value: empty text, 0, 0.0f and an empty list.
TEST(RequestInfo, UnknownNamesReadAsTheEmptyFallbacks) {
    const RequestInfo request("ping", "key", 7, nullptr);
    EXPECT_EQ(request.getString("videoPath"), "");
    EXPECT_EQ(request.getInt("objectID"), 0);
    EXPECT_EQ(request.getFloat("targetRate"), 0.0f);
    EXPECT_TRUE(request.getListString("detectionTypes").empty());
    EXPECT_EQ(request.requestID, 7);
    EXPECT_EQ(request.clientKey, "key");
    EXPECT_EQ(request.pipelineType, "ping");
}

TEST(RequestInfo, SettingTwiceKeepsTheSecondValue) {
    RequestInfo request("VideoDetectAnalyze", "key", 1, nullptr);
    EXPECT_TRUE(request.setString("videoPath", "/a.mp4"));
    EXPECT_TRUE(request.setString("videoPath", "/b.mp4"));
    EXPECT_TRUE(request.setInt("objectID", 1));
    EXPECT_TRUE(request.setInt("objectID", 2));
    EXPECT_TRUE(request.setFloat("targetRate", 1.5f));
    EXPECT_TRUE(request.setFloat("targetRate", 2.5f));
    EXPECT_TRUE(request.setListString("detectionTypes", {"car"}));
    EXPECT_TRUE(request.setListString("detectionTypes", {"car", "person"}));
    EXPECT_EQ(request.getString("videoPath"), "/b.mp4");
    EXPECT_EQ(request.getInt("objectID"), 2);
    EXPECT_EQ(request.getFloat("targetRate"), 2.5f);
    EXPECT_EQ(request.getListString("detectionTypes"), (std::vector<std::string>{"car", "person"}));
}

// Setting the name "_empty" replaces the fallback for that type, so any name never set now reads
// "none" or -1; only the text and int fallbacks are exercised here.
TEST(RequestInfo, SettingTheFallbackChangesEveryUnknownName) {
    RequestInfo request("ping", "key", 1, nullptr);
    request.setString("_empty", "none");
    request.setInt("_empty", -1);
    EXPECT_EQ(request.getString("anything"), "none");
    EXPECT_EQ(request.getInt("anything"), -1);
}

// The table pins the counting rules: with no subscriptions every type counts 1; once any is added,
// unlisted types count 0, a repeated type keeps its first size (5, not 2), a size of 0 stays 0 and
// names match case-sensitively.
TEST(RequestInfo, SubscribedCounts) {
    const struct {
        std::vector<std::pair<std::string, int32_t>> subscriptions;
        std::string msgType;
        int32_t expected;
    } cases[] = {
        {{}, "frame", 1},
        {{}, "progress", 1},
        {{{"frame", 5}}, "frame", 5},
        {{{"frame", 5}}, "progress", 0},
        {{{"frame", 5}}, "object", 0},
        {{{"frame", 5}, {"frame", 2}}, "frame", 5},
        {{{"frame", 0}}, "frame", 0},
        {{{"Frame", 3}}, "frame", 0},
        {{{"object", 1}, {"frame", 3}}, "frame", 3},
    };
    for (const auto& c : cases) {
        // A fresh request per case, so subscriptions from one case never carry into the next.
        RequestInfo request("VideoDetectAnalyze", "key", 1, nullptr);
        for (const auto& [type, size] : c.subscriptions) request.addSubscribed(type, size);
        EXPECT_EQ(request.getSubscribedCount(c.msgType), c.expected)
            << c.msgType << " with " << c.subscriptions.size() << " subscriptions";
    }
}

TEST(RequestInfo, HeldBytesGrowWithWhatTheRequestHolds) {
    // Builds a video request whose path length, detection-type count and subscription count vary;
    // a type name such as "detectiontype100" is 16 characters and a subscription name such as
    // "subscription100" is 15.
    const auto video = [](std::size_t pathLength, std::size_t types, std::size_t subscriptions) {
        RequestInfo r("VideoDetectAnalyze", std::string(32, 'k'), 1, nullptr);
        r.setString("videoPath", std::string(pathLength, 'p'));
        r.setString("outputThumbsPath", "/data/out");
        std::vector<std::string> names;
        for (std::size_t i = 0; i < types; ++i) names.push_back("detectiontype" + std::to_string(i + 100));
        r.setListString("detectionTypes", names);
        for (std::size_t i = 0; i < subscriptions; ++i) r.addSubscribed("subscription" + std::to_string(i + 100), 1);
        r.setFloat("sizeThreshold", 100);
        return r.heldBytes();
    };
    const std::size_t typical = video(40, 2, 1);
    EXPECT_GT(typical, sizeof(RequestInfo) + 40);
    EXPECT_LT(typical, 4096u);
    // Each text and list element counts its length and its share of its container.
    const std::size_t longPath = video(100040, 2, 1) - typical;
    EXPECT_GE(longPath, 100000u);
    EXPECT_LT(longPath, 100100u);
    // Across 1,000 extra types, each must cost at least a string object plus its 16 characters,
    // yet stay under 128 bytes.
    const std::size_t typesEach = (video(40, 1002, 1) - typical) / 1000;
    EXPECT_GE(typesEach, sizeof(std::string) + 16);
    EXPECT_LT(typesEach, 128u);
    // Each extra subscription must cost at least a string object and 32 more bytes, more than a
    // list element, still under 128.
    const std::size_t subscriptionsEach = (video(40, 2, 1001) - typical) / 1000;
    EXPECT_GE(subscriptionsEach, sizeof(std::string) + 16 + 16);
    EXPECT_LT(subscriptionsEach, 128u);
}
