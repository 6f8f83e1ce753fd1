// The hub's workers, sender and reply path, driven without a network.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/VexaConfig.h"
#include "server/jobs/PipelinePool.h"
#include "server/jobs/pipelineTypes.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/ProtocolConstants.h"
#include "tests/support/HangGuard.h"
#include "tests/support/HubFixture.h"

namespace fs = std::filesystem;

namespace {

int handleTag;
ClientHandle const kClient = &handleTag;

std::shared_ptr<RequestInfo> request(int32_t id, const std::string& type) {
    return std::make_shared<RequestInfo>(type, kSecretNoClientKey, id, nullptr);
}

// A keyless connection that holds request ids first..last, so replies with
// the marker key find it.
void connectKeyless(MessageHandler& hub, int first, int last) {
    hub.ClientHandlerCreate(kClient);
    std::string lines;
    for (int id = first; id <= last; ++id) {
        lines += "{\"msgtype\":\"other\",\"requestid\":" + std::to_string(id) + "}\n";
    }
    ASSERT_TRUE(hub.FeedData(kClient, lines.data(), lines.size()));
    auto client = hub.ClientHandlerFind(kClient);
    std::lock_guard lock(clientsMutex);
    nlohmann::json message;
    for (int id = first; id <= last; ++id) ASSERT_TRUE(client->CheckData(message));
}

}  // namespace

TEST_F(HubTest, WorkerCountIsClampedAndTheEnvironmentWins) {
    const struct {
        const char* env;  // nullptr: unset
        std::size_t workers;
    } cases[] = {
        {nullptr, 2}, {"1", 2}, {"0", 2}, {"-3", 2}, {"5", 5}, {"100", 64}, {"4294967297", 2}, {"abc", 2},
    };
    for (const auto& c : cases) {
        if (c.env)
            ::setenv("VEXA_MAX_PIPELINE_THREAD_COUNT", c.env, 1);
        else
            ::unsetenv("VEXA_MAX_PIPELINE_THREAD_COUNT");
        WriteLog log;
        MessageHandler hub;
        ASSERT_TRUE(hub.Init(log.callback()));
        EXPECT_EQ(hub.GetPipelineCapacity(), c.workers) << (c.env ? c.env : "unset");
        hub.Wait();
    }
}

TEST_F(HubTest, ConfiguredWorkerCountAppliesUnlessOverridden) {
    const fs::path cfg = fs::temp_directory_path() / ("vexa-hub-" + std::to_string(::getpid()) + ".cfg");
    std::ofstream(cfg) << "MaxPipelineThreadCount:6\n";
    VexaConfig::Create(cfg.string());
    {
        WriteLog log;
        MessageHandler hub;
        ASSERT_TRUE(hub.Init(log.callback()));
        EXPECT_EQ(hub.GetPipelineCapacity(), 6u);
    }
    ::setenv("VEXA_MAX_PIPELINE_THREAD_COUNT", "3", 1);
    {
        WriteLog log;
        MessageHandler hub;
        ASSERT_TRUE(hub.Init(log.callback()));
        EXPECT_EQ(hub.GetPipelineCapacity(), 3u);
    }
    fs::remove(cfg);
}

TEST_F(HubTest, MissingSchemaFailsInitAndLeavesTheHubInert) {
    ::setenv("VEXA_SERVER_ROOT", "/nonexistent", 1);
    WriteLog log;
    MessageHandler hub;
    EXPECT_FALSE(hub.Init(log.callback()));
    EXPECT_EQ(hub.GetPipelineCapacity(), 0u);
    EXPECT_FALSE(hub.PostRequestInfo(request(1, kMsgTypePing)));
}

TEST_F(HubTest, WorkerReportsStartingThenCompleteOrFailed) {
    WriteLog log;
    MessageHandler hub;
    ASSERT_TRUE(hub.Init(log.callback()));
    connectKeyless(hub, 1, 2);

    ASSERT_TRUE(hub.PostRequestInfo(request(1, kMsgTypePing)));
    ASSERT_TRUE(log.waitForCount(kClient, 2));
    ASSERT_TRUE(hub.PostRequestInfo(request(2, "no such pipeline")));
    ASSERT_TRUE(log.waitForCount(kClient, 4));

    const auto texts = log.textsFor(kClient);
    EXPECT_EQ(texts[0], "{\"msgtype\":\"progress\",\"progress\":{\"status\":\"starting\"},\"requestid\":1}\n");
    EXPECT_EQ(texts[1], "{\"msgtype\":\"progress\",\"progress\":{\"status\":\"complete\"},\"requestid\":1}\n");
    EXPECT_EQ(texts[2], "{\"msgtype\":\"progress\",\"progress\":{\"status\":\"starting\"},\"requestid\":2}\n");
    EXPECT_EQ(texts[3],
              "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":\"Pipeline Run FAILED\"},"
              "\"status\":\"failed\"},\"requestid\":2}\n");
}

TEST_F(HubTest, RequestsPostedInABurstAreAllRun) {
    WriteLog log;
    MessageHandler hub;
    ASSERT_TRUE(hub.Init(log.callback()));
    constexpr int kRequests = 300;
    connectKeyless(hub, 1, kRequests);
    std::thread poster([&] {
        for (int id = 1; id <= kRequests; ++id) hub.PostRequestInfo(request(id, kMsgTypePing));
    });
    poster.join();
    EXPECT_TRUE(log.waitForCount(kClient, 2 * kRequests)) << log.textsFor(kClient).size();
}

TEST_F(HubTest, QueuedRepliesGoOutInPostingOrder) {
    WriteLog log;
    MessageHandler hub;
    ASSERT_TRUE(hub.Init(log.callback()));
    connectKeyless(hub, 1, 1);
    for (int i = 0; i < 5; ++i) {
        hub.PostResponseInfo(protocol::kProgress, kSecretNoClientKey, 1,
                             {{"status", "running"}, {"result", {{"framenumber", i}}}}, nullptr);
    }
    ASSERT_TRUE(log.waitForCount(kClient, 5));
    const auto texts = log.textsFor(kClient);
    for (int i = 0; i < 5; ++i) EXPECT_NE(texts[i].find("\"framenumber\":" + std::to_string(i)), std::string::npos);
}

TEST_F(HubTest, WaitWithIdleWorkersReturnsPromptly) {
    WriteLog log;
    MessageHandler hub;
    ASSERT_TRUE(hub.Init(log.callback()));
    // Idle workers wait without a timeout: one that missed the wake-up would hold Wait for ever.
    EXPECT_EQ(vexa::test::returnsWithin("MessageHandler::Wait", [&] { return hub.Wait(); }), 0);
}

namespace {

// A job that holds its worker until the test opens the gate. A cancel finds
// it by its request id; its Stop may be held by a gate of its own.
class GatedJob : public PplnWrap {
public:
    GatedJob(std::shared_ptr<RequestInfo> request, std::shared_future<void> gate_,
             std::shared_future<void> stopGate_ = {})
        : PplnWrap(std::move(request)), gate(std::move(gate_)), stopGate(std::move(stopGate_)) {}
    bool CreatePipeline() override { return true; }
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo> cancel) override {
        return cancel->getInt("targetRequestID") == _requestInfo->requestID;
    }
    bool Start() override { return true; }
    bool Stop() override {
        if (stopGate.valid()) stopGate.wait();
        return true;
    }
    bool Wait(nlohmann::json&) override {
        gate.wait();
        return true;
    }

private:
    std::shared_future<void> gate;
    std::shared_future<void> stopGate;
};

// Two workers, MaxQueuedRequestsPerClient 2, and jobs that wait for `gate`.
class GatedHubTest : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        const fs::path cfg = fs::temp_directory_path() / ("vexa-queue-" + std::to_string(::getpid()) + ".cfg");
        std::ofstream(cfg) << "MaxQueuedRequestsPerClient:2\n";
        VexaConfig::Create(cfg.string());
        fs::remove(cfg);
        gate = open.get_future().share();
        stopGate = openStop.get_future().share();
    }
    void TearDown() override {
        // Held jobs would keep the hub's Wait for ever after a failed assertion.
        for (std::promise<void>* p : {&open, &openStop}) {
            try {
                p->set_value();
            } catch (const std::future_error&) {
            }
        }
        hub.reset();
        PipelinePool::Instance().SetJobFactory(nullptr);
        HubTest::TearDown();
    }
    // A running hub with connections a and b keyed keyA and keyB.
    void startHub(bool gatedStop) {
        PipelinePool::Instance().SetJobFactory([this, gatedStop](const std::shared_ptr<RequestInfo>& r) {
            return std::make_shared<GatedJob>(r, gate, gatedStop ? stopGate : std::shared_future<void>{});
        });
        hub = std::make_unique<MessageHandler>();
        ASSERT_TRUE(hub->Init(log.callback()));
        connectKeyed(*hub, a, keyA);
        connectKeyed(*hub, b, keyB);
    }
    static std::shared_ptr<RequestInfo> job(const std::string& key, int32_t id) {
        return std::make_shared<RequestInfo>(kPipelineTypeVideoDetectAnalyze, key, id, nullptr);
    }
    static std::shared_ptr<RequestInfo> cancel(MessageHandler& hub, const std::string& key, int32_t id,
                                               int32_t target) {
        auto request = std::make_shared<RequestInfo>(kPipelineTypeCancel, key, id, &hub);
        request->setInt("targetRequestID", target);
        return request;
    }
    static std::string progress(int32_t id, const std::string& status) {
        return "{\"msgtype\":\"progress\",\"progress\":{\"status\":\"" + status +
               "\"},\"requestid\":" + std::to_string(id) + "}\n";
    }
    static std::string failed(int32_t id, const std::string& msg) {
        return "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":\"" + msg +
               "\"},\"status\":\"failed\"},\"requestid\":" + std::to_string(id) + "}\n";
    }

    std::promise<void> open;
    std::promise<void> openStop;
    std::shared_future<void> gate;
    std::shared_future<void> stopGate;
    int slots[2];
    ClientHandle const a = &slots[0];
    ClientHandle const b = &slots[1];
    const std::string keyA = std::string(32, 'a');
    const std::string keyB = std::string(32, 'b');
    WriteLog log;
    std::unique_ptr<MessageHandler> hub;
};

}  // namespace

TEST_F(GatedHubTest, PingsAndCancelsAreServedWhileEveryWorkerRunsAJob) {
    startHub(false);
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 1)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyB, 1)));
    ASSERT_TRUE(log.waitForCount(a, 1));
    ASSERT_TRUE(log.waitForCount(b, 1));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 2)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 3)));

    // Both workers are held: the control thread answers regardless.
    ASSERT_TRUE(hub->PostRequestInfo(std::make_shared<RequestInfo>(kPipelineTypePing, keyB, 10, hub.get())));
    ASSERT_TRUE(log.waitForCount(b, 3));
    EXPECT_EQ(log.textsFor(b)[1], progress(10, "starting"));
    EXPECT_EQ(log.textsFor(b)[2], progress(10, "complete"));

    // A queued target is taken out of the queue and answered, never started.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 11, 2)));
    ASSERT_TRUE(log.waitForCount(a, 5));
    // The running target is asked to stop.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 12, 1)));
    ASSERT_TRUE(log.waitForCount(a, 7));
    // Another client's cancel of all touches nothing of a's.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyB, 13, -1)));
    ASSERT_TRUE(log.waitForCount(b, 5));
    auto texts = log.textsFor(a);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()),
              (std::vector<std::string>{progress(11, "starting"), failed(2, "Request cancelled before it started"),
                                        failed(2, "Pipeline Run FAILED"), progress(11, "complete"),
                                        progress(12, "starting"), progress(12, "complete")}));

    // A cancel of all drops what the client still has queued.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 14, -1)));
    ASSERT_TRUE(log.waitForCount(a, 11));
    texts = log.textsFor(a);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 7, texts.end()),
              (std::vector<std::string>{progress(14, "starting"), failed(3, "Request cancelled before it started"),
                                        failed(3, "Pipeline Run FAILED"), progress(14, "complete")}));

    open.set_value();
    EXPECT_TRUE(log.waitForCount(a, 12));
    EXPECT_TRUE(log.waitForCount(b, 6));
    hub->Wait();
    texts = log.textsFor(a);
    EXPECT_EQ(texts.size(), 12u);
    EXPECT_EQ(texts.back(), progress(1, "complete"));
    for (int32_t dropped : {2, 3}) EXPECT_EQ(std::count(texts.begin(), texts.end(), progress(dropped, "starting")), 0);
}

TEST_F(GatedHubTest, JobsAndControlRequestsBeyondAClientsBoundAreRefused) {
    startHub(true);
    {
        // Both workers held, then two requests wait: the client's cap.
        ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 1)));
        ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 2)));
        ASSERT_TRUE(log.waitForCount(a, 2));
        ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 3)));
        ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 4)));
        EXPECT_FALSE(hub->PostRequestInfo(job(keyA, 5)));
        ASSERT_TRUE(log.waitForCount(a, 3));
        EXPECT_EQ(log.textsFor(a)[2], failed(5, "Too many requests queued for this client"));
        EXPECT_TRUE(hub->PostRequestInfo(job(keyB, 1)));  // the cap is per client

        // The control thread is held in a Stop: two cancels wait, a third is refused.
        ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 6, 1)));
        ASSERT_TRUE(log.waitForCount(a, 4));
        ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 7, 1)));
        ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 8, 1)));
        EXPECT_FALSE(hub->PostRequestInfo(cancel(*hub, keyA, 9, 1)));
        ASSERT_TRUE(log.waitForCount(a, 5));
        EXPECT_EQ(log.textsFor(a)[4], failed(9, "Too many requests queued for this client"));

        openStop.set_value();
        open.set_value();
        // 1-4: starting and complete; 5, 9: failed; 6-8: starting and complete.
        EXPECT_TRUE(log.waitForCount(a, 16));
        EXPECT_TRUE(log.waitForCount(b, 2));
        // Served requests leave the count: the client may queue again.
        EXPECT_TRUE(hub->PostRequestInfo(job(keyA, 10)));
        EXPECT_TRUE(log.waitForCount(a, 18));
    }
}
