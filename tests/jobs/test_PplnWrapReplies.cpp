// The job base class's reply door: failures, subscribed sends, progress and flushes.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/jobs/PplnWrap.h"
#include "tests/support/HubFixture.h"
#include "tests/support/LogCapture.h"

using nlohmann::json;

namespace {

// The using-declarations make the base's constructor and its four reply methods callable from the
// tests. The overrides are just enough to make the class concrete: a pipeline that always creates
// and never matches a cancel.
class ReplyingJob : public PplnWrap {
public:
    using PplnWrap::flushBatches;
    using PplnWrap::postRunning;
    using PplnWrap::PplnWrap;
    using PplnWrap::sendFailed;
    using PplnWrap::sendSubscribed;
    bool CreatePipeline() override { return true; }
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo>) override { return false; }
    // The base puts this name in front of its log lines. The hub-less test below expects it as the
    // "ReplyingJob.sendToClient" prefix.
    const char* logName() const override { return "ReplyingJob"; }
};

class JobReplies : public OneClientHubTest {
protected:
    static constexpr std::int32_t kRequestID = 12;

    // Builds a request bound to the fixture's hub and registers each (type, size) pair on it. As
    // the tests show, size 0 drops that type, 1 sends each message at once, and a larger size
    // collects that many frames into one "framebatch".
    std::unique_ptr<ReplyingJob> jobSubscribedTo(
        const std::vector<std::pair<std::string, std::int32_t>>& subscriptions) {
        auto request = std::make_shared<RequestInfo>("VideoDetectAnalyze", kKey, kRequestID, &hub);
        for (const auto& [type, size] : subscriptions) request->addSubscribed(type, size);
        return std::make_unique<ReplyingJob>(request);
    }
    static json frame(std::int64_t timestamp) { return {{"timestamp", timestamp}}; }
    static json object(const std::string& id) {
        return {{"objectid", id},          {"objecttype", "person"},  {"firstframetimestamp", 1},
                {"lastframetimestamp", 1}, {"bestframetimestamp", 1}, {"detectionscore", 0.9}};
    }
};

}  // namespace

// "progress" is not subscribed, so the subscribed send of a completion is dropped. sendFailed
// still goes out at once as a progress message with status "failed" and the text under result.msg.
TEST_F(JobReplies, FailureGoesOutAtOnceWhenProgressIsNotSubscribed) {
    auto job = jobSubscribedTo({{"frame", 1}});
    job->sendSubscribed("progress", {{"status", "complete"}});
    EXPECT_TRUE(take().empty());

    job->sendFailed("FAILED to write thumbnail to path=/x.jpg");
    EXPECT_EQ(take(),
              std::vector<json>(
                  {{{"msgtype", "progress"},
                    {"requestid", kRequestID},
                    {"progress",
                     {{"status", "failed"}, {"result", {{"msg", "FAILED to write thumbnail to path=/x.jpg"}}}}}}}));
}

// Frames batch by 3, so frames 10 and 20 wait while the object, at size 1, is sent immediately.
// Frame 30 then fills the batch, so the object comes out before the batch even though the first
// two frames were sent earlier.
TEST_F(JobReplies, SubscribedSendsDropSendOrBatchAsSubscribed) {
    auto dropping = jobSubscribedTo({{"frame", 0}, {"object", 0}});
    dropping->sendSubscribed("frame", frame(1));
    dropping->sendSubscribed("object", object("a"));
    EXPECT_TRUE(take().empty());

    auto batching = jobSubscribedTo({{"frame", 3}, {"object", 1}});
    batching->sendSubscribed("frame", frame(10));
    batching->sendSubscribed("frame", frame(20));
    EXPECT_TRUE(take().empty());
    batching->sendSubscribed("object", object("b"));
    batching->sendSubscribed("frame", frame(30));

    const std::vector<json> messages = take();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (json{{"msgtype", "object"}, {"requestid", kRequestID}, {"object", object("b")}}));
    EXPECT_EQ(messages[1], (json{{"msgtype", "framebatch"},
                                 {"requestid", kRequestID},
                                 {"framebatch", {frame(10), frame(20), frame(30)}}}));
}

// A flush sends the partial batch (2 of 5) and empties it. The second flush therefore finds
// nothing and sends nothing.
TEST_F(JobReplies, FlushSendsWhatIsBatchedOnce) {
    auto job = jobSubscribedTo({{"frame", 5}});
    job->sendSubscribed("frame", frame(1));
    job->sendSubscribed("frame", frame(2));
    EXPECT_TRUE(take().empty());

    job->flushBatches();
    job->flushBatches();
    const std::vector<json> messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("framebatch"), (json{frame(1), frame(2)}));
}

// postRunning does not send on the caller's thread. The test waits on the log for the message
// before taking it.
TEST_F(JobReplies, RunningProgressIsQueuedForTheSenderThreadUnderTheSubscriptions) {
    auto job = jobSubscribedTo({{"progress", 1}});
    job->postRunning(40);
    ASSERT_TRUE(log.waitForCount(kClient, 1));
    EXPECT_EQ(take().at(0), (json{{"msgtype", "progress"},
                                  {"requestid", kRequestID},
                                  {"progress", {{"status", "running"}, {"result", {{"framenumber", 40}}}}}}));

    // The queue keeps its order: an unsubscribed 60 before a subscribed 80 is dropped.
    auto unsubscribed = jobSubscribedTo({{"frame", 1}});
    // Frame 60 is posted before frame 80 on the same queue. If it were sent, it would be written
    // before 80, so take() returning 80 first shows that 60 was dropped.
    unsubscribed->postRunning(60);
    job->postRunning(80);
    ASSERT_TRUE(log.waitForCount(kClient, 2));
    EXPECT_EQ(take().at(0).at("progress").at("result").at("framenumber"), 80);
}

// This local capture shadows the fixture's log. With a null hub, only the frame send and the
// failure reach the client path, each logging one line, while postRunning and flushBatches add
// none.
TEST_F(JobReplies, WithoutAHubSendsLogUnderTheJobsNameAndTheRestIsSilent) {
    vexa::test::LogCapture log;
    ReplyingJob job(std::make_shared<RequestInfo>("VideoDetectAnalyze", kKey, kRequestID, nullptr));
    job.sendSubscribed("frame", frame(1));
    job.sendFailed("lost");
    job.postRunning(0);
    job.flushBatches();
    EXPECT_EQ(log.countContaining("ReplyingJob.sendToClient: NO messageHandler for msgType=frame"), 1u);
    EXPECT_EQ(log.countContaining("ReplyingJob.sendToClient: NO messageHandler for msgType=progress"), 1u);
    EXPECT_EQ(log.countContaining("NO messageHandler"), 2u);
    EXPECT_TRUE(take().empty());
}
