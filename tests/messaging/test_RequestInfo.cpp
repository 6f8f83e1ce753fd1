// Request records: fallbacks, overwrites and subscription counts.
#include <gtest/gtest.h>

#include "server/messaging/RequestInfo.h"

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

TEST(RequestInfo, SettingTheFallbackChangesEveryUnknownName) {
    RequestInfo request("ping", "key", 1, nullptr);
    request.setString("_empty", "none");
    request.setInt("_empty", -1);
    EXPECT_EQ(request.getString("anything"), "none");
    EXPECT_EQ(request.getInt("anything"), -1);
}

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
        RequestInfo request("VideoDetectAnalyze", "key", 1, nullptr);
        for (const auto& [type, size] : c.subscriptions) request.addSubscribed(type, size);
        EXPECT_EQ(request.getSubscribedCount(c.msgType), c.expected)
            << c.msgType << " with " << c.subscriptions.size() << " subscriptions";
    }
}
