// The hub's workers, sender and reply path, driven without a network.
#include <algorithm>
#include <atomic>
#include <chrono>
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
    GatedJob(std::shared_ptr<RequestInfo> request, std::atomic<int>& started_, std::shared_future<void> gate_,
             std::shared_future<void> stopGate_ = {})
        : PplnWrap(std::move(request)),
          started(started_),
          gate(std::move(gate_)),
          stopGate(std::move(stopGate_)),
          stoppable(_requestInfo->pipelineType != kPipelineTypeRecoAddFaces) {}
    bool CreatePipeline() override { return true; }
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo> cancel) override {
        return stoppable && cancel->getInt("targetRequestID") == _requestInfo->requestID;
    }
    bool Start() override {
        ++started;
        return true;
    }
    bool Stop() override {
        if (stopGate.valid()) stopGate.wait();
        return stoppable;
    }
    bool Wait(nlohmann::json&) override {
        gate.wait();
        return true;
    }

private:
    std::atomic<int>& started;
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
            return std::make_shared<GatedJob>(r, started, gate, gatedStop ? stopGate : std::shared_future<void>{});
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
        ASSERT_NO_FATAL_FAILURE(waitUntilStarted(2));
    }
    // Until `count` jobs have started: taken by a worker is not enough, since
    // a cancel still takes a job out before its start.
    void waitUntilStarted(int count) {
        const auto deadline = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
        while (started < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(started, count);
    }
    // The replies to one request of the connection, in the order written;
    // replies to different requests may interleave in any order.
    std::vector<std::string> repliesTo(ClientHandle handle, int32_t id) {
        const std::string tail = ",\"requestid\":" + std::to_string(id) + "}\n";
        std::vector<std::string> found;
        for (const auto& text : log.textsFor(handle)) {
            if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
                found.push_back(text);
            }
        }
        return found;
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

    std::atomic<int> started{0};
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
    EXPECT_EQ(repliesTo(b, 10), (std::vector<std::string>{progress(10, "starting"), progress(10, "complete")}));

    // A queued target is taken out of the queue and answered, never started.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 11, 2)));
    ASSERT_TRUE(log.waitForCount(a, 5));
    // The running target is asked to stop.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 12, 1)));
    ASSERT_TRUE(log.waitForCount(a, 7));
    // Another client's cancel of all touches nothing of a's.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyB, 13, -1)));
    ASSERT_TRUE(log.waitForCount(b, 5));
    EXPECT_EQ(repliesTo(a, 2), (std::vector<std::string>{failed(2, "Request cancelled before it started"),
                                                         failed(2, "Pipeline Run FAILED")}));
    EXPECT_EQ(repliesTo(a, 11), (std::vector<std::string>{progress(11, "starting"), progress(11, "complete")}));
    EXPECT_EQ(repliesTo(a, 12), (std::vector<std::string>{progress(12, "starting"), progress(12, "complete")}));
    EXPECT_EQ(log.textsFor(a).size(), 7u);

    // A cancel of all drops what the client still has queued.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 14, -1)));
    ASSERT_TRUE(log.waitForCount(a, 11));
    EXPECT_EQ(repliesTo(a, 3), (std::vector<std::string>{failed(3, "Request cancelled before it started"),
                                                         failed(3, "Pipeline Run FAILED")}));
    EXPECT_EQ(repliesTo(a, 14), (std::vector<std::string>{progress(14, "starting"), progress(14, "complete")}));

    open.set_value();
    EXPECT_TRUE(log.waitForCount(a, 12));
    EXPECT_TRUE(log.waitForCount(b, 6));
    hub->Wait();
    EXPECT_EQ(log.textsFor(a).size(), 12u);
    EXPECT_EQ(repliesTo(a, 1), (std::vector<std::string>{progress(1, "starting"), progress(1, "complete")}));
}

TEST_F(GatedHubTest, JobsAndControlRequestsBeyondAClientsBoundAreRefusedWithAFinal) {
    startHub(true);
    // Both workers held, then two requests wait: the client's cap.
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 1)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 2)));
    ASSERT_NO_FATAL_FAILURE(waitUntilStarted(2));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 3)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 4)));
    EXPECT_FALSE(hub->PostRequestInfo(job(keyA, 5)));
    const std::vector<std::string> refused5 = {failed(5, "Too many requests queued for this client"),
                                               failed(5, "Pipeline Run FAILED")};
    EXPECT_EQ(repliesTo(a, 5), refused5);
    EXPECT_TRUE(hub->PostRequestInfo(job(keyB, 1)));  // the cap is per client

    // The control thread is held in a1's Stop: two cancels wait, a third is refused.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 6, 1)));
    ASSERT_TRUE(log.waitForCount(a, 5));  // 6 started
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 7, 1)));
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 8, 1)));
    EXPECT_FALSE(hub->PostRequestInfo(cancel(*hub, keyA, 9, 1)));
    EXPECT_EQ(repliesTo(a, 9), (std::vector<std::string>{failed(9, "Too many requests queued for this client"),
                                                         failed(9, "Pipeline Run FAILED")}));

    // Each cancel stops a1 while it runs; then the jobs end.
    openStop.set_value();
    ASSERT_TRUE(log.waitForCount(a, 12));
    open.set_value();
    // 1-4: starting and complete; 5, 9: failed and final; 6-8: starting and complete.
    EXPECT_TRUE(log.waitForCount(a, 18));
    EXPECT_TRUE(log.waitForCount(b, 2));
    for (int32_t id : {1, 2, 3, 4, 6, 7, 8}) {
        EXPECT_EQ(repliesTo(a, id), (std::vector<std::string>{progress(id, "starting"), progress(id, "complete")}));
    }
    EXPECT_EQ(repliesTo(a, 5), refused5);
    // Served requests leave the count: the client may queue again.
    EXPECT_TRUE(hub->PostRequestInfo(job(keyA, 10)));
    EXPECT_TRUE(log.waitForCount(a, 20));
}

TEST_F(GatedHubTest, AFullServerQueueDropsTheNewestJobOfTheLargestBacklog) {
    configure("MaxQueuedRequestsPerClient:3\nMaxQueuedRequests:3\n");
    startHub(true);
    connectKeyed(*hub, c, keyC);
    ASSERT_NO_FATAL_FAILURE(holdBothWorkers());
    // The control thread is held in a1's Stop, so a's second cancel waits.
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 20, 1)));
    ASSERT_TRUE(log.waitForCount(a, 2));
    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 21, 99)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 2)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 3)));
    ASSERT_TRUE(hub->PostRequestInfo(job(keyB, 2)));  // three jobs waiting: full; the cancel takes no room

    // c, with nothing queued, still gets in: a's newest gives way.
    EXPECT_TRUE(hub->PostRequestInfo(job(keyC, 1)));
    const std::vector<std::string> dropped3 = {failed(3, "Server queue is full: request dropped"),
                                               failed(3, "Pipeline Run FAILED")};
    EXPECT_EQ(repliesTo(a, 3), dropped3);
    // Now a, b and c hold one job each, of one size: an arrival of a's is refused.
    EXPECT_FALSE(hub->PostRequestInfo(job(keyA, 4)));
    EXPECT_EQ(repliesTo(a, 4), (std::vector<std::string>{failed(4, "Server queue is full: request dropped"),
                                                         failed(4, "Pipeline Run FAILED")}));

    openStop.set_value();
    open.set_value();
    // a: 1, 2 and 20 started and complete, 21 found no match; b: 1, 2; c: 1.
    EXPECT_TRUE(log.waitForCount(a, 13));
    EXPECT_TRUE(log.waitForCount(b, 4));
    EXPECT_TRUE(log.waitForCount(c, 2));
    hub->Wait();
    EXPECT_EQ(log.textsFor(a).size(), 13u);
    for (int32_t id : {1, 2, 20}) {
        EXPECT_EQ(repliesTo(a, id), (std::vector<std::string>{progress(id, "starting"), progress(id, "complete")}));
    }
    EXPECT_EQ(repliesTo(a, 21),
              (std::vector<std::string>{progress(21, "starting"), failed(21, "Did not find matching request to cancel"),
                                        failed(21, "Pipeline Run FAILED")}));
    EXPECT_EQ(repliesTo(a, 3), dropped3);
    EXPECT_EQ(repliesTo(c, 1), (std::vector<std::string>{progress(1, "starting"), progress(1, "complete")}));
}

TEST_F(GatedHubTest, TheBacklogHoldingTheMostBytesGivesWayNotTheLongest) {
    const auto sized = [](const std::string& key, int32_t id, std::size_t pathLength) {
        auto request = job(key, id);
        request->setString("videoPath", std::string(pathLength, 'p'));
        return request;
    };
    const std::size_t small = sized(keyA, 2, 10)->heldBytes();
    const std::size_t large = sized(keyB, 2, 20000)->heldBytes();
    // a's two small jobs and b's large one fill it; one more small job needs room.
    configure("MaxQueuedRequests:100\nMaxQueuedBytes:" + std::to_string(3 * small + large - 1) + "\n");
    startHub(false);
    connectKeyed(*hub, c, keyC);
    ASSERT_NO_FATAL_FAILURE(holdBothWorkers());
    ASSERT_TRUE(hub->PostRequestInfo(sized(keyA, 2, 10)));
    ASSERT_TRUE(hub->PostRequestInfo(sized(keyA, 3, 10)));
    ASSERT_TRUE(hub->PostRequestInfo(sized(keyB, 2, 20000)));
    EXPECT_TRUE(hub->PostRequestInfo(sized(keyC, 1, 10)));
    EXPECT_EQ(repliesTo(b, 2), (std::vector<std::string>{failed(2, "Server queue is full: request dropped"),
                                                         failed(2, "Pipeline Run FAILED")}));
    EXPECT_TRUE(repliesTo(a, 2).empty());
    EXPECT_TRUE(repliesTo(a, 3).empty());
    open.set_value();
    EXPECT_TRUE(log.waitForCount(a, 6));
    EXPECT_TRUE(log.waitForCount(c, 2));
}

TEST_F(GatedHubTest, CancelsAtAFullQueueTakeOnlyTheirOwnClientsJobs) {
    configure("MaxQueuedRequestsPerClient:10\nMaxQueuedRequests:6\n");
    startHub(false);
    connectKeyed(*hub, c, keyC);
    ASSERT_NO_FATAL_FAILURE(holdBothWorkers());
    for (int32_t id = 2; id <= 4; ++id) {
        ASSERT_TRUE(hub->PostRequestInfo(job(keyA, id)));
        ASSERT_TRUE(hub->PostRequestInfo(job(keyB, id)));
    }
    // Full. A fresh client's cancels of nothing are all taken, and take no job.
    for (int32_t id = 1; id <= 5; ++id) EXPECT_TRUE(hub->PostRequestInfo(cancel(*hub, keyC, id, 777777)));
    // b's cancel of all takes b's own queued jobs out as cancelled, not as a full queue.
    EXPECT_TRUE(hub->PostRequestInfo(cancel(*hub, keyB, 10, -1)));
    ASSERT_TRUE(log.waitForCount(c, 15));
    ASSERT_TRUE(log.waitForCount(b, 9));  // 1 starting; 2-4 cancelled; 10 starting, complete
    for (int32_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(repliesTo(c, id), (std::vector<std::string>{progress(id, "starting"),
                                                              failed(id, "Did not find matching request to cancel"),
                                                              failed(id, "Pipeline Run FAILED")}));
    }
    for (int32_t id = 2; id <= 4; ++id) {
        EXPECT_EQ(repliesTo(b, id), (std::vector<std::string>{failed(id, "Request cancelled before it started"),
                                                              failed(id, "Pipeline Run FAILED")}));
    }
    // b1 was asked to stop, and its worker goes on with a's jobs.
    open.set_value();
    ASSERT_TRUE(log.waitForCount(a, 8));
    hub->Wait();
    for (int32_t id = 1; id <= 4; ++id) {
        EXPECT_EQ(repliesTo(a, id), (std::vector<std::string>{progress(id, "starting"), progress(id, "complete")}));
    }
}

TEST_F(GatedHubTest, ACancelOfAJobThatCannotStopFindsNoMatch) {
    startHub(false);
    ASSERT_TRUE(hub->PostRequestInfo(job(keyA, 1, kPipelineTypeRecoAddFaces)));
    // Started: claimed for its start, in the pool's running list.
    ASSERT_NO_FATAL_FAILURE(waitUntilStarted(1));

    ASSERT_TRUE(hub->PostRequestInfo(cancel(*hub, keyA, 2, 1)));
    ASSERT_TRUE(log.waitForCount(a, 4));
    open.set_value();
    ASSERT_TRUE(log.waitForCount(a, 5));
    EXPECT_EQ(repliesTo(a, 2),
              (std::vector<std::string>{progress(2, "starting"), failed(2, "Did not find matching request to cancel"),
                                        failed(2, "Pipeline Run FAILED")}));
    EXPECT_EQ(repliesTo(a, 1), (std::vector<std::string>{progress(1, "starting"), progress(1, "complete")}));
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
    EXPECT_EQ(repliesTo(a, 2), (std::vector<std::string>{failed(2, "Request cancelled before it started"),
                                                         failed(2, "Pipeline Run FAILED")}));
    // The cancel completes once it has taken job 2 out.
    const auto texts = log.textsFor(a);
    const auto at = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text); };
    EXPECT_LT(at(failed(2, "Pipeline Run FAILED")), at(progress(3, "complete")));
    EXPECT_EQ(repliesTo(a, 3), (std::vector<std::string>{progress(3, "starting"), progress(3, "complete")}));
    for (int32_t id : {1, 4}) {
        EXPECT_EQ(repliesTo(a, id), (std::vector<std::string>{progress(id, "starting"), progress(id, "complete")}));
    }
    EXPECT_EQ(texts.size(), 8u);
}
