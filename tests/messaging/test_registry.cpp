// The hub's client registry: lookups, marking, release and reconnect hand-over.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/jobs/PipelinePool.h"
#include "server/messaging/MessageHandler.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualClock.h"

namespace {

using vexa::test::LogCapture;

// A hub that is never initialised: only its registry is used. Handles are
// addresses of the slots below; the clock is manual.
class Registry : public vexa::test::ManualClock {
protected:
    // Tests the client registry of a MessageHandler that is never initialised, using addresses in
    // the slots array as handles and a manual clock to move time. Records are created by handle
    // and looked up by handle, by client key, or by a request id held without a key. They are
    // marked by ClientHandlerInvalidate or PrepareForDelete and released by
    // ClientHandlerCloseInvalid in two passes. The first pass parks a marked record so a handle
    // lookup no longer finds it, and a later pass releases it along with the owner it holds. A
    // marked record that holds ids stays findable until 600000 ms after marking, unless a
    // reconnect under its key copied them. RegistryWithJobs checks that this expiry stops the
    // key's jobs unless a later record of that key is still waiting out its own mark.
    ClientHandle handle(int i) { return &slots[i]; }
    // The owner goes to the record, which keeps it alive until release; the record is read back by
    // handle so the test holds the registry's own shared pointer.
    std::shared_ptr<UVClientHandler> create(int i, std::shared_ptr<void> owner = nullptr) {
        hub.ClientHandlerCreate(handle(i), std::move(owner));
        return hub.ClientHandlerFind(handle(i));
    }

    // Eight ints give eight distinct handles; their values are never read.
    int slots[8] = {};
    MessageHandler hub;
};

// A 32-character key is long enough to be matched, unlike the short keys tested below.
const std::string kKeyA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

}  // namespace

TEST_F(Registry, CreateRefusesAHandleThatIsRegistered) {
    auto first = create(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetHandle(), handle(0));
    ASSERT_TRUE(first->addRequestID(1));

    // A second create for a registered handle leaves the first record in place.
    hub.ClientHandlerCreate(handle(0));
    EXPECT_EQ(hub.ClientHandlerFind(handle(0)), first);
    hub.ClientHandlerInvalidate(handle(0));
    hub.ClientHandlerCreate(handle(0));  // a marked record still holds the handle
    EXPECT_EQ(hub.ClientHandlerFind(handle(0)), first);
    EXPECT_EQ(hub.ClientHandlerFind(handle(1)), nullptr);
}

TEST_F(Registry, InvalidateMarksButKeepsTheRecordFindable) {
    auto a = create(0);
    ASSERT_TRUE(a->SetClientKey(kKeyA, false));
    ASSERT_TRUE(a->addRequestID(4));
    hub.ClientHandlerInvalidate(handle(0));
    hub.ClientHandlerInvalidate(handle(5));  // unknown: nothing happens
    EXPECT_TRUE(a->IsMarkedForDelete());
    EXPECT_EQ(hub.ClientHandlerFind(handle(0)), a);
    // A marked record is hidden from a key lookup that disallows marked records, but returned when
    // marked records are allowed.
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, false), nullptr);
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, true), a);
    EXPECT_EQ(a->GetClientKey(), kKeyA);
    // Marking keeps the record's key and its ids.
    EXPECT_EQ(a->CountRequests(), 1);
}

TEST_F(Registry, KeyLookupPrefersUnmarkedThenLastMarked) {
    auto a = create(0);
    auto b = create(1);
    auto c = create(2);
    ASSERT_TRUE(a->SetClientKey(kKeyA, false));
    ASSERT_TRUE(b->SetClientKey(kKeyA, false));
    ASSERT_TRUE(c->SetClientKey(kKeyA, false));
    // With three unmarked records under one key, a, the earliest created, is returned.
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, false), a);
    a->PrepareForDelete();
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, false), b);
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, true), b);  // unmarked wins even when marked is allowed
    b->PrepareForDelete();
    c->PrepareForDelete();
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, false), nullptr);
    // With only marked records left, c is returned; it was both the last created and the last
    // marked.
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, true), c);
    EXPECT_EQ(hub.ClientHandlerFind("bbbbbbbbbbbbbbbb", true), nullptr);
}

TEST_F(Registry, ShortKeysNeverMatch) {
    auto keyless = create(0);
    auto marker = create(1);
    // SetClientKey accepts this eight-character key, yet lookup never matches it, just as it never
    // matches the empty key.
    ASSERT_TRUE(marker->SetClientKey("241-6078", false));
    EXPECT_EQ(hub.ClientHandlerFind("", true), nullptr);
    EXPECT_EQ(hub.ClientHandlerFind("241-6078", true), nullptr);
}

TEST_F(Registry, NoKeyLookupPrefersUnmarkedThenLastMarked) {
    auto keyed = create(0);
    auto a = create(1);
    auto b = create(2);
    auto c = create(3);
    ASSERT_TRUE(keyed->SetClientKey(kKeyA, false));
    // All four records hold id 3, but keyed also has a key, so the keyless lookup skips it.
    for (auto& h : {keyed, a, b, c}) ASSERT_TRUE(h->addRequestID(3));

    EXPECT_EQ(hub.ClientHandlerFindNoKey(3), a);
    a->PrepareForDelete();
    EXPECT_EQ(hub.ClientHandlerFindNoKey(3), b);
    b->PrepareForDelete();
    c->PrepareForDelete();
    EXPECT_EQ(hub.ClientHandlerFindNoKey(3), c);  // a keyless marked record still serves its ids
    EXPECT_EQ(hub.ClientHandlerFindNoKey(4), nullptr);
    keyed->PrepareForDelete();
    // Once b has a key, it drops out of keyless lookups, and c stays the answer.
    ASSERT_TRUE(b->SetClientKey("cccccccccccccccc", true));
    EXPECT_EQ(hub.ClientHandlerFindNoKey(3), c);
}

TEST_F(Registry, NoKeyLookupRefreshesTheIdsItExamines) {
    auto a = create(0);
    auto b = create(1);
    ASSERT_TRUE(a->addRequestID(3));
    ASSERT_TRUE(b->addRequestID(3));
    a->PrepareForDelete();
    // At 599000 ms id 3 is still fresh; the lookup restamps it, so 2000 ms later it is 2000 ms old
    // and not 601000 ms.
    advanceMs(599000);
    EXPECT_EQ(hub.ClientHandlerFindNoKey(3), b);  // examines a (marked) and b
    advanceMs(2000);
    ASSERT_TRUE(a->addRequestID(9));  // would expire 3 had the lookup not refreshed it
    ASSERT_TRUE(b->addRequestID(9));
    // Both records keep ids 3 and 9, so the lookup refreshed id 3 in the marked record a as well
    // as in b.
    EXPECT_EQ(a->CountRequests(), 2);
    EXPECT_EQ(b->CountRequests(), 2);
}

TEST_F(Registry, ReleaseIsTwoPhaseAndDropsTheOwner) {
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> ownerAlive = owner;
    // The weak pointers watch the record and owner without keeping them alive.
    std::weak_ptr<UVClientHandler> record = create(0, owner);
    owner.reset();
    EXPECT_FALSE(ownerAlive.expired());  // the record keeps the handle's memory

    hub.ClientHandlerCloseInvalid();  // nothing marked: nothing moves
    EXPECT_TRUE(hub.ClientHandlerFind(handle(0)));

    hub.ClientHandlerInvalidate(handle(0));
    hub.ClientHandlerCloseInvalid();  // parked: no longer found, still alive
    EXPECT_EQ(hub.ClientHandlerFind(handle(0)), nullptr);
    EXPECT_FALSE(record.expired());
    EXPECT_FALSE(ownerAlive.expired());

    hub.ClientHandlerCreate(handle(0));  // the handle may be registered anew meanwhile
    ASSERT_TRUE(hub.ClientHandlerFind(handle(0)));
    // The new record is a different object from the parked one.
    EXPECT_NE(hub.ClientHandlerFind(handle(0)), record.lock());

    hub.ClientHandlerCloseInvalid();  // released
    EXPECT_TRUE(record.expired());
    EXPECT_TRUE(ownerAlive.expired());
}

TEST_F(Registry, ALookedUpRecordOutlivesItsRelease) {
    auto owner = std::make_shared<int>(1);
    std::weak_ptr<int> ownerAlive = owner;
    // held is a second shared owner of the record, outside the registry.
    auto held = create(0, std::move(owner));
    hub.ClientHandlerInvalidate(handle(0));
    hub.ClientHandlerCloseInvalid();
    // Two passes take the record out of the registry, yet held still keeps it and its owner alive.
    hub.ClientHandlerCloseInvalid();
    EXPECT_FALSE(ownerAlive.expired());
    EXPECT_EQ(held->GetHandle(), handle(0));
    // Dropping the last outside pointer frees the record, and the owner with it.
    held.reset();
    EXPECT_TRUE(ownerAlive.expired());
}

TEST_F(Registry, EveryReleasableRecordLeavesInOnePass) {
    std::weak_ptr<UVClientHandler> a = create(0);
    std::weak_ptr<UVClientHandler> b = create(1);
    // Slot 2 stays unmarked and has to survive both passes.
    create(2);
    auto withIds = create(3);
    ASSERT_TRUE(withIds->addRequestID(1));
    hub.ClientHandlerInvalidate(handle(1));
    hub.ClientHandlerInvalidate(handle(3));
    hub.ClientHandlerInvalidate(handle(0));
    // Marked records alone are enough to make a release due, before any pass has run.
    EXPECT_TRUE(hub.ClientReleaseDue());

    hub.ClientHandlerCloseInvalid();  // parks both records without ids
    EXPECT_EQ(hub.ClientHandlerFind(handle(0)), nullptr);
    EXPECT_EQ(hub.ClientHandlerFind(handle(1)), nullptr);
    EXPECT_FALSE(a.expired());
    EXPECT_EQ(hub.ClientHandlerFind(handle(3)), withIds);  // ids keep it for ten minutes

    hub.ClientHandlerCloseInvalid();  // releases them
    EXPECT_TRUE(a.expired());
    EXPECT_TRUE(b.expired());
    // Only withIds is still marked and its 600000 ms have not run out, so nothing is due.
    EXPECT_FALSE(hub.ClientReleaseDue());
    EXPECT_TRUE(hub.ClientHandlerFind(handle(2)));
}

TEST_F(Registry, RecordWithIdsStaysUntilItsMarkRunsOut) {
    auto a = create(0);
    ASSERT_TRUE(a->addRequestID(1));
    advanceMs(100000);
    hub.ClientHandlerInvalidate(handle(0));
    advanceMs(600000);  // exactly 600000 ms since the marking
    hub.ClientHandlerCloseInvalid();
    // At exactly 600000 ms the record stays; one more tick of fakeNow lets it go, so the bound is
    // strict.
    EXPECT_EQ(hub.ClientHandlerFind(handle(0)), a);
    fakeNow += 1;
    hub.ClientHandlerCloseInvalid();
    EXPECT_EQ(hub.ClientHandlerFind(handle(0)), nullptr);
    // Leaving the registry did not clear a's id.
    EXPECT_EQ(a->CountRequests(), 1);
}

TEST_F(Registry, RecordWithIdsLeavesOnceAReconnectTookThem) {
    auto oldConn = create(0);
    ASSERT_TRUE(oldConn->SetClientKey(kKeyA, false));
    ASSERT_TRUE(oldConn->addRequestID(1));
    hub.ClientHandlerInvalidate(handle(0));
    // Still inside its 600000 ms, the marked record survives the pass and is found by key when
    // marked records are allowed.
    hub.ClientHandlerCloseInvalid();
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, true), oldConn);

    auto newConn = create(1);
    ASSERT_TRUE(newConn->addRequestID(2));
    ASSERT_TRUE(newConn->SetClientKey(kKeyA, true));
    // CopyRequests reports 1, the one id taken over from oldConn.
    EXPECT_EQ(newConn->CopyRequests(oldConn), 1);
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, false), newConn);

    // Its ids were taken over, so oldConn leaves at this pass without waiting out its mark.
    hub.ClientHandlerCloseInvalid();
    EXPECT_EQ(hub.ClientHandlerFind(handle(0)), nullptr);
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, true), newConn);
    // newConn now holds its own id 2 and the copied id 1.
    EXPECT_EQ(newConn->CountRequests(), 2);
}

TEST_F(Registry, LogLinesCarryOnlyTheKeyPrefix) {
    LogCapture log;
    auto a = create(0);
    ASSERT_TRUE(a->SetClientKey(kKeyA, false));
    a->PrepareForDelete();
    hub.ClientHandlerFind(kKeyA, false);
    hub.ClientHandlerFind(kKeyA, true);
    hub.ClientHandlerFind("bbbbbbbbbbbbbbbb", false);
    a->NoClientKey();
    // The duplicate create and the invalidate of an unknown handle each log a line that is checked
    // below.
    hub.ClientHandlerCreate(handle(0));
    hub.ClientHandlerInvalidate(handle(3));
    const std::string text = log.text();
    // Neither full key appears anywhere in the captured log.
    EXPECT_EQ(text.find(kKeyA), std::string::npos) << text;
    EXPECT_EQ(text.find("bbbbbbbbbbbbbbbb"), std::string::npos) << text;
    // These are exact log lines, spacing included, so any change to the wording breaks these
    // checks.
    EXPECT_NE(text.find("B NOT allowMarkedForDelete MarkedForDelete  clientKey=aaaaaaaa\n"), std::string::npos);
    EXPECT_NE(text.find("B allowMarkedForDelete MarkedForDelete  clientKey=aaaaaaaa\n"), std::string::npos);
    EXPECT_NE(text.find("B  DID NOT FIND clientKey=bbbbbbbb\n"), std::string::npos);
    EXPECT_NE(text.find("MessageHandler.ClientHandlerCreate: ALREADY EXISTS vClient\n"), std::string::npos);
    EXPECT_NE(text.find("MessageHandler.ClientInvalidate: FAILED to erase uvClient="), std::string::npos);
}

namespace {

// A running job whose stops are counted.
class CountedJob : public PplnWrap {
public:
    using PplnWrap::PplnWrap;
    // Creation always succeeds and no request matches, so only the counting in Stop matters.
    bool CreatePipeline() override { return true; }
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo>) override { return false; }
    bool Stop() override {
        ++stops;
        return true;
    }
    // This counts Stop calls; the tests expect 0 before expiry and 1 after.
    int stops = 0;
};

// Runs a job for `key` in the process-wide pool for the test's length.
class RegistryWithJobs : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        // From here on, every GetPipeline call builds a CountedJob for its request.
        PipelinePool::Instance().SetJobFactory(
            [](const std::shared_ptr<RequestInfo>& request) { return std::make_shared<CountedJob>(request); });
    }
    void TearDown() override {
        // The pool is process-wide, so jobs go back to it and the factory is cleared before the
        // next test.
        for (const auto& job : jobs) PipelinePool::Instance().ReturnPipeline(job);
        PipelinePool::Instance().SetJobFactory(nullptr);
        Registry::TearDown();
    }
    std::shared_ptr<CountedJob> run(const std::string& key, int32_t requestID) {
        // The cast gives null if the pool hands back a job of another type, which the tests assert
        // against.
        auto job = std::dynamic_pointer_cast<CountedJob>(PipelinePool::Instance().GetPipeline(
            std::make_shared<RequestInfo>("VideoDetectAnalyze", key, requestID, nullptr)));
        jobs.push_back(job);
        return job;
    }
    std::vector<std::shared_ptr<PplnWrap>> jobs;
};

const std::string kKeyB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

}  // namespace

TEST_F(RegistryWithJobs, ClientGoneForTenMinutesHasItsJobsStopped) {
    auto a = create(0);
    ASSERT_TRUE(a->SetClientKey(kKeyA, false));
    ASSERT_TRUE(a->addRequestID(1));
    auto other = create(1);
    ASSERT_TRUE(other->SetClientKey(kKeyB, false));
    auto jobA = run(kKeyA, 1);
    auto jobB = run(kKeyB, 1);
    ASSERT_TRUE(jobA && jobB);

    hub.ClientHandlerInvalidate(handle(0));
    // At exactly 600000 ms the mark has not run out, so no release is due and no job stops.
    advanceMs(600000);
    EXPECT_FALSE(hub.ClientReleaseDue());
    hub.ClientHandlerCloseInvalid();
    EXPECT_EQ(jobA->stops, 0);
    // One more tick makes the release due, and the next pass stops jobA once.
    fakeNow += 1;
    EXPECT_TRUE(hub.ClientReleaseDue());
    hub.ClientHandlerCloseInvalid();
    EXPECT_EQ(jobA->stops, 1);
    EXPECT_EQ(jobB->stops, 0);  // another client's job runs on
}

TEST_F(RegistryWithJobs, ALaterConnectionOfTheClientKeepsItsJobsRunning) {
    // Disconnected, reconnected, disconnected again: the first record's expiry
    // must not stop what the second one still speaks for.
    auto first = create(0);
    ASSERT_TRUE(first->SetClientKey(kKeyA, false));
    ASSERT_TRUE(first->addRequestID(1));
    auto job = run(kKeyA, 1);
    hub.ClientHandlerInvalidate(handle(0));
    // first has 300000 of its 600000 ms left when second takes the key.
    advanceMs(300000);
    auto second = create(1);
    ASSERT_TRUE(second->addRequestID(2));
    ASSERT_TRUE(second->SetClientKey(kKeyA, true));
    hub.ClientHandlerInvalidate(handle(1));
    // Now 600001 ms have passed since first's mark, so first leaves; second, marked 300001 ms ago,
    // still holds the key, so the job keeps running.
    advanceMs(300001);
    hub.ClientHandlerCloseInvalid();
    EXPECT_EQ(hub.ClientHandlerFind(handle(0)), nullptr);
    EXPECT_EQ(job->stops, 0);
    // second is now 600001 ms past its own mark, and its release stops the job.
    advanceMs(300000);
    hub.ClientHandlerCloseInvalid();
    EXPECT_EQ(job->stops, 1);
}
