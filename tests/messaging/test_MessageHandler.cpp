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
// it by its request id; its Stop may be held by a gate of its own. An
// enrolment is like the face jobs: no cancel matches it and it cannot stop.
class GatedJob : public PplnWrap {
public:
    GatedJob(std::shared_ptr<RequestInfo> request, std::shared_future<void> gate_,
             std::shared_future<void> stopGate_ = {})
        : PplnWrap(std::move(request)),
          gate(std::move(gate_)),
          stopGate(std::move(stopGate_)),
          stoppable(_requestInfo->pipelineType != kPipelineTypeRecoAddFaces) {}
    bool CreatePipeline() override { return true; }
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo> cancel) override {
        return stoppable && cancel->getInt("targetRequestID") == _requestInfo->requestID;
    }
    bool Start() override { return true; }
    bool Stop() override {
        if (stopGate.valid()) stopGate.wait();
        return stoppable;
    }
    bool Wait(nlohmann::json&) override {
        gate.wait();
        return true;
    }

private:
    std::shared_future<void> gate;
    std::shared_future<void> stopGate;
    const bool stoppable;
};

// Two workers, MaxQueuedRequestsPerClient 2, and jobs that wait for `gate`.
class GatedHubTest : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        configure("MaxQueuedRequestsPerClient:2\n");
        gate = open.get_future().share();
        stopGate = openStop.get_future().share();
    }
    // The configuration the next startHub reads.
    static void configure(const std::string& text) {
        const fs::path cfg = fs::temp_directory_path() / ("vexa-queue-" + std::to_string(::getpid()) + ".cfg");
        std::ofstream(cfg) << text;
        VexaConfig::Create(cfg.string());
        fs::remove(cfg);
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
    // Jobs a1 and b1 take both workers.
    void holdBothWorkers() {
        ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 1)));
        ASSERT_TRUE(hub->PostRequestInfo(job(keyB, 1)));
        ASSERT_TRUE(log.waitForCount(a, 1));
        ASSERT_TRUE(log.waitForCount(b, 1));
    }
    static std::shared_ptr<RequestInfo> job(const std::string& key, int32_t id,
                                            const std::string& type = kPipelineTypeVideoDetectAnalyze) {
        return std::make_shared<RequestInfo>(type, key, id, nullptr);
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
    int slots[3];
    ClientHandle const a = &slots[0];
    ClientHandle const b = &slots[1];
    ClientHandle const c = &slots[2];
    const std::string keyA = std::string(32, 'a');
    const std::string keyB = std::string(32, 'b');
    const std::string keyC = std::string(32, 'c');
    WriteLog log;
    std::unique_ptr<MessageHandler> hub;
};

}  // namespace

TEST_F(GatedHubTest, PingsAndCancelsAreServedWhileEveryWorkerRunsAJob) {
    startHub(false);
    ASSERT_NO_FATAL_FAILURE(holdBothWorkers());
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

TEST_F(GatedHubTest, AFullServerQueueDropsTheNewestJobOfTheLongestBacklog) {
    configure("MaxQueuedRequestsPerClient:3\nMaxQueuedRequests:4\n");
    startHub(true);
    connectKeyed(*hub, c, keyC);
    ASSERT_NO_FATAL_FAILURE(holdBothWorkers());
    // The control thread is held in a1's Stop, so a's second cancel waits and counts.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 20, 1)));
    ASSERT_TRUE(log.waitForCount(a, 2));
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 21, 99)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 2)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 3)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyB, 2)));  // four waiting: full

    // c, with nothing queued, still gets in: a's newest gives way.
    EXPECT_TRUE(hub->PostRequestInfo(job(keyC, 1)));
    ASSERT_TRUE(log.waitForCount(a, 4));
    EXPECT_EQ(log.textsFor(a)[2], failed(3, "Server queue is full: request dropped"));
    EXPECT_EQ(log.textsFor(a)[3], failed(3, "Pipeline Run FAILED"));
    // Now a, b and c have one job each: an arrival of a longest backlog is refused.
    EXPECT_FALSE(hub->PostRequestInfo(job(keyA, 4)));
    ASSERT_TRUE(log.waitForCount(a, 6));
    EXPECT_EQ(log.textsFor(a)[4], failed(4, "Server queue is full: request dropped"));
    EXPECT_EQ(log.textsFor(a)[5], failed(4, "Pipeline Run FAILED"));

    openStop.set_value();
    open.set_value();
    // a: 1, 2 and 20 started and complete, 21 found no match; b: 1, 2; c: 1.
    EXPECT_TRUE(log.waitForCount(a, 13));
    EXPECT_TRUE(log.waitForCount(b, 4));
    EXPECT_TRUE(log.waitForCount(c, 2));
    hub->Wait();
    const auto texts = log.textsFor(a);
    EXPECT_EQ(texts.size(), 13u);
    for (int32_t dropped : {3, 4}) EXPECT_EQ(std::count(texts.begin(), texts.end(), progress(dropped, "starting")), 0);
    EXPECT_EQ(log.textsFor(c).back(), progress(1, "complete"));
}

TEST_F(GatedHubTest, ACancelOfAJobThatCannotStopFindsNoMatch) {
    startHub(false);
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 1, kPipelineTypeRecoAddFaces)));
    // In the pool's running list, the enrolment has been claimed for its start.
    const auto deadline = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
    while (PipelinePool::Instance().CountRunning() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(PipelinePool::Instance().CountRunning(), 1u);

    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 2, 1)));
    ASSERT_TRUE(log.waitForCount(a, 4));
    open.set_value();
    ASSERT_TRUE(log.waitForCount(a, 5));
    EXPECT_EQ(log.textsFor(a), (std::vector<std::string>{progress(1, "starting"), progress(2, "starting"),
                                                         failed(2, "Did not find matching request to cancel"),
                                                         failed(2, "Pipeline Run FAILED"), progress(1, "complete")}));
}

TEST_F(GatedHubTest, ACancelOfAllLeavesJobsSentAfterIt) {
    startHub(true);
    ASSERT_NO_FATAL_FAILURE(holdBothWorkers());
    // The control thread is held in b's Stop, so a's cancel waits behind it.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyB, 5, 1)));
    ASSERT_TRUE(log.waitForCount(b, 2));
    // One write of a: job 2, a cancel of all, job 4.
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 2)));
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 3, -1)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 4)));

    openStop.set_value();
    ASSERT_TRUE(log.waitForCount(a, 5));
    open.set_value();
    ASSERT_TRUE(log.waitForCount(a, 8));
    hub->Wait();
    auto texts = log.textsFor(a);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5),
              (std::vector<std::string>{progress(1, "starting"), progress(3, "starting"),
                                        failed(2, "Request cancelled before it started"),
                                        failed(2, "Pipeline Run FAILED"), progress(3, "complete")}));
    // Job 4 may start on b's worker before job 1 ends.
    std::sort(texts.begin() + 5, texts.end());
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.end()),
              (std::vector<std::string>{progress(1, "complete"), progress(4, "complete"), progress(4, "starting")}));
}
