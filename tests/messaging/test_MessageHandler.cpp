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

// A job that holds its worker until the test opens the gate.
class GatedJob : public PplnWrap {
public:
    GatedJob(std::shared_ptr<RequestInfo> request, std::shared_future<void> gate_)
        : PplnWrap(std::move(request)), gate(std::move(gate_)) {}
    bool CreatePipeline() override { return true; }
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo>) override { return false; }
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool Wait(nlohmann::json&) override {
        gate.wait();
        return true;
    }

private:
    std::shared_future<void> gate;
};

}  // namespace

TEST_F(HubTest, AClientBeyondItsQueuedRequestsIsRefusedButMayStillCancel) {
    const fs::path cfg = fs::temp_directory_path() / ("vexa-queue-" + std::to_string(::getpid()) + ".cfg");
    std::ofstream(cfg) << "MaxQueuedRequestsPerClient:2\n";
    VexaConfig::Create(cfg.string());
    fs::remove(cfg);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    PipelinePool::Instance().SetJobFactory(
        [gate](const std::shared_ptr<RequestInfo>& r) { return std::make_shared<GatedJob>(r, gate); });

    int slots[2];
    ClientHandle const a = &slots[0];
    ClientHandle const b = &slots[1];
    const std::string keyA(32, 'a');
    const std::string keyB(32, 'b');
    auto job = [](const std::string& key, int32_t id) {
        return std::make_shared<RequestInfo>(kPipelineTypeVideoDetectAnalyze, key, id, nullptr);
    };
    {
        WriteLog log;
        MessageHandler hub;
        ASSERT_TRUE(hub.Init(log.callback()));
        connectKeyed(hub, a, keyA);
        connectKeyed(hub, b, keyB);
        // Both workers held, then two requests wait: the client's cap.
        ASSERT_TRUE(hub.PostRequestInfo(job(keyA, 1)));
        ASSERT_TRUE(hub.PostRequestInfo(job(keyA, 2)));
        ASSERT_TRUE(log.waitForCount(a, 2));
        ASSERT_TRUE(hub.PostRequestInfo(job(keyA, 3)));
        ASSERT_TRUE(hub.PostRequestInfo(job(keyA, 4)));

        EXPECT_FALSE(hub.PostRequestInfo(job(keyA, 5)));
        ASSERT_TRUE(log.waitForCount(a, 3));
        EXPECT_EQ(log.textsFor(a)[2],
                  "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":\"Too many requests queued for this "
                  "client\"},\"status\":\"failed\"},\"requestid\":5}\n");
        auto cancel = std::make_shared<RequestInfo>(kPipelineTypeCancel, keyA, 6, nullptr);
        cancel->setInt("targetRequestID", 1);
        EXPECT_TRUE(hub.PostRequestInfo(cancel));
        EXPECT_TRUE(hub.PostRequestInfo(job(keyB, 1)));  // the cap is per client

        open.set_value();
        // 1-4: starting and complete; 5: failed; 6: starting and failed (nothing left to cancel).
        EXPECT_TRUE(log.waitForCount(a, 11));
        EXPECT_TRUE(log.waitForCount(b, 2));
        const auto texts = log.textsFor(a);
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [](const std::string& t) { return t.find("\"complete\"") != std::string::npos; }),
                  4);
        // Served requests leave the count: the client may queue again.
        EXPECT_TRUE(hub.PostRequestInfo(job(keyA, 7)));
        EXPECT_TRUE(log.waitForCount(a, 13));
    }
    PipelinePool::Instance().SetJobFactory(nullptr);
}
