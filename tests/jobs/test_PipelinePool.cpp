// Job scheduling: the pool's lists, reuse, cancel scoping and the runner's steps.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "server/VexaConfig.h"
#include "server/jobs/PipelinePool.h"
#include "server/jobs/PipelineRunner.h"
#include "server/jobs/pipelineTypes.h"
#include "tests/support/HangGuard.h"

using namespace std::chrono_literals;

namespace {

// What a test job does at each step.
struct Behaviour {
    // Each flag sets the outcome of one step. reusable is copied into _reusable, which decides
    // whether the pool keeps the job after it is returned.
    bool reusable = false;
    bool createOk = true;
    bool createThrows = false;
    bool startOk = true;
    bool startThrows = false;
    bool waitThrows = false;
    bool waitBlocks = false;  // until Stop
    bool stopOk = true;
};

// Counts creations and stops, so tests see which jobs the pool built again or stopped.
class TestJob : public PplnWrap {
public:
    TestJob(std::shared_ptr<RequestInfo> request, Behaviour behaviour_)
        : PplnWrap(std::move(request)), behaviour(behaviour_) {
        _reusable = behaviour.reusable;
    }
    bool CreatePipeline() override {
        ++creates;
        if (behaviour.createThrows) throw kvo::Exception("no such pipeline file");
        return behaviour.createOk;
    }
    bool Start() override {
        if (behaviour.startThrows) throw kvo::Exception("engine refused");
        return behaviour.startOk;
    }
    // Stop increments stops under the mutex and wakes a Wait blocked on it, so a blocking job ends
    // once any Stop call arrives.
    bool Stop() override {
        std::lock_guard lock(mutex);
        ++stops;
        stopped.notify_all();
        return behaviour.stopOk;
    }
    // Wait either throws, or, with waitBlocks set, blocks until stops is above zero. It then
    // reports the request id it served, which shows whether a reused job took the new request.
    bool Wait(nlohmann::json& result) override {
        if (behaviour.waitThrows) throw kvo::Exception("node failed");
        if (behaviour.waitBlocks) {
            std::unique_lock lock(mutex);
            stopped.wait(lock, [this] { return stops > 0; });
        }
        result = {{"served", _requestInfo->requestID}};
        return true;
    }
    // Reuse: the same pipeline type; cancel: its target request id.
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo> request) override {
        if (request->pipelineType == kPipelineTypeCancel)
            return request->getInt("targetRequestID") == _requestInfo->requestID;
        return request->pipelineType == _requestInfo->pipelineType;
    }

    // The pool's memory limit reads this. Tests set held after taking a job and before returning
    // it.
    std::size_t HeldBytes() override { return held; }

    Behaviour behaviour;
    std::size_t held = 0;
    int creates = 0;
    int stops = 0;
    std::mutex mutex;
    std::condition_variable stopped;
};

// Every request defaults to one client key, and the final argument is passed as nullptr.
std::shared_ptr<RequestInfo> request(const std::string& type, int32_t id, const std::string& key = "client-a-key") {
    return std::make_shared<RequestInfo>(type, key, id, nullptr);
}

std::shared_ptr<RequestInfo> cancel(int32_t target, const std::string& key = "client-a-key") {
    // A cancel has its own id, 99, and names its target in targetRequestID. A target of -1 is used
    // below as a cancel of all the client's jobs.
    auto r = request(kPipelineTypeCancel, 99, key);
    r->setInt("targetRequestID", target);
    return r;
}

// The factory returns nullptr for any other type, which the pool treats as unserved. jobs keeps
// creation order, so jobs[i] is the i-th job made. Each job copies behaviour when it is made, so
// changing behaviour only affects later jobs.
class Pool : public ::testing::Test {
protected:
    // Serves "RecoFace" and "VideoDetectAnalyze" with test jobs.
    PipelinePool pool{[this](const std::shared_ptr<RequestInfo>& r) -> std::shared_ptr<PplnWrap> {
        if (r->pipelineType != kPipelineTypeRecoFace && r->pipelineType != kPipelineTypeVideoDetectAnalyze)
            return nullptr;
        ++made;
        auto job = std::make_shared<TestJob>(r, behaviour);
        jobs.push_back(job);
        return job;
    }};
    Behaviour behaviour;
    int made = 0;
    std::vector<std::shared_ptr<TestJob>> jobs;
};

}  // namespace

TEST_F(Pool, ReusableJobIsKeptIdleAndServesTheNextMatchingRequest) {
    behaviour.reusable = true;
    auto first = pool.GetPipeline(request(kPipelineTypeRecoFace, 1));
    ASSERT_TRUE(first);
    EXPECT_EQ(pool.CountRunning(), 1u);
    pool.ReturnPipeline(first);
    EXPECT_EQ(pool.CountRunning(), 0u);
    EXPECT_EQ(pool.CountIdle(), 1u);

    // The idle job is handed out again with the new request's info: made and creates stay at 1,
    // and the request id is now 2.
    auto second = pool.GetPipeline(request(kPipelineTypeRecoFace, 2));
    EXPECT_EQ(second, first);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(jobs[0]->creates, 1);  // no second configuration load
    EXPECT_EQ(second->GetRequestInfo()->requestID, 2);
    EXPECT_EQ(pool.CountIdle(), 0u);

    // Another type does not take the idle job.
    pool.ReturnPipeline(second);
    // VideoDetectAnalyze does not match the idle RecoFace job, so a new job is made and the
    // RecoFace one stays idle.
    auto other = pool.GetPipeline(request(kPipelineTypeVideoDetectAnalyze, 3));
    EXPECT_NE(other, first);
    EXPECT_EQ(pool.CountIdle(), 1u);
}

TEST_F(Pool, IdleJobsBeyondTheLimitGoLeastRecentlyUsedFirst) {
    const auto dir = std::filesystem::temp_directory_path() / ("vexa-pool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "cfg") << "MaxIdlePipelines:2\n";
    VexaConfig::Create((dir / "cfg").string());

    behaviour.reusable = true;
    std::vector<std::shared_ptr<PplnWrap>> taken;
    for (int id = 1; id <= 3; ++id) taken.push_back(pool.GetPipeline(request(kPipelineTypeRecoFace, id)));
    ASSERT_EQ(made, 3);
    // Jobs are returned in the order 1, 2, 3. The third return would make three idle jobs, so job
    // 1, idle longest, is dropped.
    for (auto& job : taken) pool.ReturnPipeline(std::move(job));
    EXPECT_EQ(pool.CountIdle(), 2u);
    // The first one returned went; the next request takes the oldest of those kept.
    EXPECT_EQ(pool.GetPipeline(request(kPipelineTypeRecoFace, 4)), jobs[1]);
    EXPECT_EQ(pool.GetPipeline(request(kPipelineTypeRecoFace, 5)), jobs[2]);
    EXPECT_EQ(made, 3);

    VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
    std::filesystem::remove_all(dir);
}

TEST_F(Pool, IdleJobsBeyondTheMemoryLimitGoLeastRecentlyUsedFirst) {
    const auto dir = std::filesystem::temp_directory_path() / ("vexa-pool-memory-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The count limit of 8 is out of reach here, so only the 3 MiB memory limit evicts jobs.
    std::ofstream(dir / "cfg") << "MaxIdlePipelines:8\nMaxIdlePipelinesMemoryMB:3\n";
    VexaConfig::Create((dir / "cfg").string());

    behaviour.reusable = true;
    const std::size_t mib = std::size_t{1} << 20;
    std::vector<std::shared_ptr<PplnWrap>> taken;
    for (int id = 1; id <= 3; ++id) taken.push_back(pool.GetPipeline(request(kPipelineTypeRecoFace, id)));
    ASSERT_EQ(made, 3);
    jobs[0]->held = mib;
    jobs[1]->held = mib;
    jobs[2]->held = 2 * mib;
    pool.ReturnPipeline(taken[0]);
    pool.ReturnPipeline(taken[1]);
    EXPECT_EQ(pool.CountIdle(), 2u);
    // 4 MiB together: the one unused longest goes, 3 MiB stay.
    pool.ReturnPipeline(taken[2]);
    // Job 1 is dropped. Jobs 2 and 3 together hold exactly 3 MiB and stay, so a total equal to the
    // limit is kept.
    EXPECT_EQ(pool.CountIdle(), 2u);
    // Job 2, the oldest matching idle job, is handed out. Returning it again makes job 3 the one
    // unused longest.
    EXPECT_EQ(pool.GetPipeline(request(kPipelineTypeRecoFace, 4)), jobs[1]);
    pool.ReturnPipeline(jobs[1]);

    // A job that alone holds more than the limit is not kept either.
    auto big = pool.GetPipeline(request(kPipelineTypeVideoDetectAnalyze, 5));
    jobs[3]->held = 4 * mib;
    pool.ReturnPipeline(big);
    // No idle job remains: the 4 MiB job is dropped, and so are the two RecoFace jobs kept before
    // it.
    EXPECT_EQ(pool.CountIdle(), 0u);

    VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
    std::filesystem::remove_all(dir);
}

TEST_F(Pool, JobsThatAreNotReusableAreDroppedOnReturn) {
    // Behaviour.reusable defaults to false, so after return this job is neither idle nor running.
    auto job = pool.GetPipeline(request(kPipelineTypeVideoDetectAnalyze, 1));
    ASSERT_TRUE(job);
    pool.ReturnPipeline(job);
    EXPECT_EQ(pool.CountIdle(), 0u);
    EXPECT_EQ(pool.CountRunning(), 0u);
}

TEST_F(Pool, UnservedTypesAndFailedCreationGiveNothing) {
    // Three ways to get nothing: a type the factory does not serve, CreatePipeline returning
    // false, and CreatePipeline throwing, which GetPipeline does not pass on. None of them leaves
    // a running job.
    EXPECT_FALSE(pool.GetPipeline(request(kPipelineTypeRecoFaceVideo, 1)));
    behaviour.createOk = false;
    EXPECT_FALSE(pool.GetPipeline(request(kPipelineTypeRecoFace, 2)));
    behaviour.createOk = true;
    behaviour.createThrows = true;
    EXPECT_FALSE(pool.GetPipeline(request(kPipelineTypeRecoFace, 3)));
    EXPECT_EQ(pool.CountRunning(), 0u);
}

TEST_F(Pool, CancelReachesOnlyTheClientsOwnJobs) {
    // Both clients use request id 7, so only the key tells their jobs apart. A cancel from a third
    // key, or for id 8, finds nothing.
    auto mine = pool.GetPipeline(request(kPipelineTypeVideoDetectAnalyze, 7, "client-a-key"));
    auto theirs = pool.GetPipeline(request(kPipelineTypeVideoDetectAnalyze, 7, "client-b-key"));
    EXPECT_EQ(pool.FindExistingPipeline(cancel(7, "client-a-key")), mine);
    EXPECT_EQ(pool.FindExistingPipeline(cancel(7, "client-b-key")), theirs);
    EXPECT_FALSE(pool.FindExistingPipeline(cancel(8, "client-a-key")));
    EXPECT_FALSE(pool.FindExistingPipeline(cancel(7, "client-c-key")));

    EXPECT_EQ(pool.StopRunningPipelines("client-a-key"), 1);
    EXPECT_EQ(jobs[0]->stops, 1);
    EXPECT_EQ(jobs[1]->stops, 0);
    EXPECT_EQ(pool.StopRunningPipelines("client-c-key"), 0);
}

TEST_F(Pool, CancelLeavesJobsThatArrivedAfterIt) {
    auto early = request(kPipelineTypeVideoDetectAnalyze, 7);
    auto late = request(kPipelineTypeVideoDetectAnalyze, 8);
    // arrival orders requests: the job at 10 came before a cancel at 20, and the job at 30 came
    // after it. A cancel only finds a job that arrived earlier.
    early->arrival = 10;
    late->arrival = 30;
    pool.GetPipeline(early);
    pool.GetPipeline(late);
    auto between = cancel(8);
    between->arrival = 20;
    EXPECT_FALSE(pool.FindExistingPipeline(between));
    auto after = cancel(8);
    after->arrival = 40;
    EXPECT_TRUE(pool.FindExistingPipeline(after));

    // With a cut-off of 20, only the job that arrived at 10 is stopped.
    EXPECT_EQ(pool.StopRunningPipelines("client-a-key", 20), 1);
    EXPECT_EQ(jobs[0]->stops, 1);
    EXPECT_EQ(jobs[1]->stops, 0);
}

TEST_F(Pool, ACancelClaimsARequestBeforeItsStartAndNotAfter) {
    auto first = request(kPipelineTypeVideoDetectAnalyze, 1);
    // claimCancel succeeds on a request that has not started, and GetPipeline then builds nothing
    // for it.
    ASSERT_TRUE(first->claimCancel());
    EXPECT_FALSE(pool.GetPipeline(first));  // the cancel came first: nothing is built
    EXPECT_TRUE(first->cancelledBeforeStart());
    EXPECT_EQ(made, 0);

    auto second = request(kPipelineTypeVideoDetectAnalyze, 2);
    ASSERT_TRUE(pool.GetPipeline(second));
    // Once GetPipeline has claimed the request for its start, a later claimCancel fails and
    // starting() reports true.
    EXPECT_FALSE(second->claimCancel());  // claimed for its start under the pool lock
    EXPECT_TRUE(second->starting());
}

TEST_F(Pool, RunnerHandlesPingCancelAndTheJobSteps) {
    PipelineRunner runner(pool);
    nlohmann::json result;
    EXPECT_TRUE(runner.Run(request(kPipelineTypePing, 1), result));
    EXPECT_TRUE(result.is_null());
    // -1 targets all the client's jobs and counts as done when none is running, while an unknown
    // id fails.
    EXPECT_TRUE(runner.Run(cancel(-1), result));      // nothing runs: still complete
    EXPECT_FALSE(runner.Run(cancel(12345), result));  // no target

    EXPECT_TRUE(runner.Run(request(kPipelineTypeVideoDetectAnalyze, 2), result));
    EXPECT_EQ(result, nlohmann::json({{"served", 2}}));

    // Designated initializers leave the other Behaviour fields at their defaults. Start failures
    // reply with a message, while throws from Wait or CreatePipeline leave the result null. Each
    // case must still give its job back to the pool.
    const struct {
        const char* name;
        Behaviour behaviour;
        nlohmann::json result;
    } failures[] = {
        {"start false", {.startOk = false}, {{"msg", "Pipeline Start FAILED"}}},
        {"start throws", {.startThrows = true}, {{"msg", "Pipeline Start FAILED"}}},
        {"wait throws", {.waitThrows = true}, nullptr},
        {"create throws", {.createThrows = true}, nullptr},
    };
    for (const auto& failure : failures) {
        // Jobs copy behaviour when made, and none here is reusable, so each Run builds a fresh job
        // with this case's behaviour.
        behaviour = failure.behaviour;
        nlohmann::json failed;
        EXPECT_FALSE(runner.Run(request(kPipelineTypeVideoDetectAnalyze, 3), failed)) << failure.name;
        EXPECT_EQ(failed, failure.result) << failure.name;
        EXPECT_EQ(pool.CountRunning(), 0u) << failure.name << ": the job was not given back";
    }
    EXPECT_FALSE(runner.Run(request(kPipelineTypeRecoFaceVideo, 4), result));
}

TEST_F(Pool, TheRunnersCancelCompletesOnlyWhenItsStopDidAndLeavesLaterJobs) {
    PipelineRunner runner(pool);
    // Builds a job directly through the pool and marks it running, without a runner waiting on it.
    const auto running = [&](int32_t id, std::uint64_t arrival) {
        auto r = request(kPipelineTypeVideoDetectAnalyze, id);
        r->arrival = arrival;
        EXPECT_TRUE(pool.GetPipeline(r));
        r->markRunning();
    };
    const auto cancelAt = [](int32_t target, std::uint64_t arrival) {
        auto c = cancel(target);
        c->arrival = arrival;
        return c;
    };
    for (const bool stopOk : {true, false}) {
        SCOPED_TRACE(stopOk ? "stop succeeds" : "stop fails");
        behaviour.stopOk = stopOk;
        running(stopOk ? 1 : 2, 10);
        nlohmann::json result;
        // The cancel's result follows the target's Stop: true when Stop returned true, false
        // otherwise. Stop is called once either way.
        EXPECT_EQ(runner.Run(cancelAt(stopOk ? 1 : 2, 20), result), stopOk);
        EXPECT_EQ(jobs.back()->stops, 1);
    }

    // A cancel of all, between two running jobs of its client, stops only the earlier.
    behaviour.stopOk = true;
    running(3, 10);
    running(4, 30);
    nlohmann::json result;
    // Arriving at 20, the cancel of all stops job 3 (arrival 10) and leaves job 4 (arrival 30).
    EXPECT_TRUE(runner.Run(cancelAt(-1, 20), result));
    const std::size_t n = jobs.size();
    EXPECT_EQ(jobs[n - 2]->stops, 1);
    EXPECT_EQ(jobs[n - 1]->stops, 0);
}

TEST_F(Pool, CancelFromAnotherWorkerEndsARunningJob) {
    behaviour.waitBlocks = true;
    PipelineRunner worker(pool);
    PipelineRunner canceller(pool);
    auto job = std::async(std::launch::async, [&] {
        nlohmann::json result;
        return worker.Run(request(kPipelineTypeVideoDetectAnalyze, 5), result);
    });
    while (pool.CountRunning() == 0) std::this_thread::sleep_for(1ms);

    nlohmann::json result;
    EXPECT_FALSE(canceller.Run(cancel(5, "client-b-key"), result));  // another client's cancel misses
    EXPECT_EQ(job.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(canceller.Run(cancel(5), result));
    // kHangGuard bounds the wait for the stopped job to finish.
    ASSERT_EQ(job.wait_for(vexa::test::kHangGuard), std::future_status::ready);
    // The stopped job's Wait still returned true, so Run reports success and the job is given
    // back.
    EXPECT_TRUE(job.get());
    EXPECT_EQ(pool.CountRunning(), 0u);
}
