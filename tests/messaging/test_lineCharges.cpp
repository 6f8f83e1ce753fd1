// Whom the hub's work for a connection is charged to in the log's budget, seen
// through the charge in force when each reply is written.
#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo/log/charge.hpp"
#include "server/messaging/jsonText.h"
#include "tests/support/HubFixture.h"

using nlohmann::json;

namespace {

// Every write with the charge of the thread that made it.
class ChargedWrites {
public:
    struct Write {
        ClientHandle to;
        json message;
        std::string charge;
    };
    WriteCallback callback() {
        return [this](ClientHandle to, const char* text, std::size_t length) {
            std::lock_guard lock(mutex);
            writes.push_back({to, json::parse(std::string(text, length)), kvo::log::currentCharge()});
        };
    }
    std::vector<Write> to(ClientHandle handle) {
        std::lock_guard lock(mutex);
        std::vector<Write> found;
        for (const auto& write : writes) {
            if (write.to == handle) found.push_back(write);
        }
        return found;
    }
    // The writes to `handle` once there are `count`; fewer only after the hang guard.
    std::vector<Write> waitFor(ClientHandle handle, std::size_t count) {
        return waitUntil(handle, [count](const std::vector<Write>& w) { return w.size() >= count; });
    }
    // The writes to `handle` once `finals` requests have had their final progress.
    std::vector<Write> waitForFinals(ClientHandle handle, std::size_t finals) {
        return waitUntil(handle, [finals](const std::vector<Write>& written) {
            std::size_t found = 0;
            for (const auto& w : written) {
                const json& progress = w.message.value("progress", json::object());
                const std::string status = progress.value("status", "");
                found += status == "complete" ||
                         (status == "failed" && progress["result"].value("msg", "") == "Pipeline Run FAILED");
            }
            return found >= finals;
        });
    }

private:
    template <class Done>
    std::vector<Write> waitUntil(ClientHandle handle, Done done) {
        const auto giveUp = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
        while (!done(to(handle)) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return to(handle);
    }

    std::mutex mutex;
    std::vector<Write> writes;
};

std::string line(const json& message) { return compactJson(message) + "\n"; }

const std::string kRefused = R"({"msgtype":"bogus","requestid":1})"
                             "\n";

class LineCharges : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        ASSERT_TRUE(hub.Init(writes.callback()));
    }
    // As a connection loop: the bytes arrive, then the loop handles its lines.
    void feed(ClientHandle from, const std::string& text) {
        ASSERT_TRUE(hub.FeedData(from, text.data(), text.size()));
        hub.SignalMessageBuilder();
    }

    static inline int slots[3];
    ChargedWrites writes;  // outlives the hub, whose threads may still write
    MessageHandler hub;
};

}  // namespace

TEST_F(LineCharges, ALineIsChargedToItsConnectionByKeyOnceItHoldsOneElseByPeer) {
    ClientHandle const fromPeer = &slots[0];
    ClientHandle const unknownPeer = &slots[1];
    hub.ClientHandlerCreate(fromPeer, nullptr, "10.0.0.7");
    hub.ClientHandlerCreate(unknownPeer);

    feed(fromPeer, kRefused);
    feed(unknownPeer, kRefused);
    ASSERT_EQ(writes.to(fromPeer).size(), 1u);
    EXPECT_EQ(writes.to(fromPeer)[0].charge, "peer 10.0.0.7");
    ASSERT_EQ(writes.to(unknownPeer).size(), 1u);
    EXPECT_EQ(writes.to(unknownPeer)[0].charge, "peer unknown");

    // The "connect" line is the peer's; the lines after it are the key's.
    feed(fromPeer, line({{"msgtype", "client"}, {"requestid", 2}, {"client", {{"requesttype", "connect"}}}}));
    auto written = writes.to(fromPeer);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].charge, "peer 10.0.0.7");
    const std::string key = written[1].message["progress"]["result"]["clientkey"];
    feed(fromPeer, R"({"msgtype":"bogus","requestid":3})"
                   "\n");
    written = writes.to(fromPeer);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[2].charge, "key " + key.substr(0, 8) + " of peer 10.0.0.7");

    // Another host taking the key over is charged to the key, from where it is now.
    ClientHandle const taker = &slots[2];
    hub.ClientHandlerCreate(taker, nullptr, "10.0.0.8");
    feed(taker, kRefused);
    feed(taker, line({{"msgtype", "client"},
                      {"requestid", 4},
                      {"client", {{"requesttype", "reconnect"}, {"params", {{"clientkey", key}}}}}}));
    written = writes.to(taker);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].charge, "peer 10.0.0.8");
    EXPECT_EQ(written[1].message["progress"]["status"], "complete") << written[1].message;
    EXPECT_EQ(written[1].charge, "key " + key.substr(0, 8) + " of peer 10.0.0.8");
}

// A request runs, is answered and cancels on other threads, all charged to
// the connection it came on: a keyless one cannot spend a key's budget by
// naming the key.
TEST_F(LineCharges, ARequestIsChargedOnEveryThreadToTheConnectionItCameOnWhateverKeyItNames) {
    ClientHandle const keyed = &slots[0];
    ClientHandle const keyless = &slots[1];
    const std::string key(32, 'a');
    connectKeyed(hub, keyed, key);
    hub.ClientHandlerCreate(keyless, nullptr, "10.0.0.9");

    const auto request = [&](int32_t id, const std::string& type, json params) {
        json body = {{"requesttype", type}, {"clientkey", key}};
        if (!params.is_null()) body["params"] = std::move(params);
        return line({{"msgtype", "request"}, {"requestid", id}, {"request", std::move(body)}});
    };
    // The ping is answered on the loop, the cancel on the control thread, the
    // failing job on a worker; all are written to the key's holder.
    const json face = {{"groupid", "g"}, {"dbfaces", "/nonexistent/faces.db"}, {"imagepath", "/nonexistent/face.jpg"}};
    const struct {
        ClientHandle from;
        std::string charge;
    } senders[] = {{keyless, "peer 10.0.0.9"}, {keyed, "key aaaaaaaa of peer unknown"}};
    std::size_t before = 0;
    for (std::size_t n = 0; n < std::size(senders); ++n) {
        const auto& sender = senders[n];
        const auto id = static_cast<int32_t>(10 * n);
        feed(sender.from, request(id + 1, "ping", nullptr));
        feed(sender.from, request(id + 2, "cancel", {{"requestid", 999}}));
        feed(sender.from, request(id + 3, "reco.faceReco", face));
        const auto written = writes.waitForFinals(keyed, 3 * (n + 1));
        ASSERT_GE(written.size(), before + 6) << sender.charge;
        for (std::size_t i = before; i < written.size(); ++i) {
            EXPECT_EQ(written[i].charge, sender.charge) << written[i].message;
        }
        before = written.size();
    }
}

// The sender thread writes a queued reply for whom it was queued for: the
// request's client, or without a request, whoever queued it.
TEST_F(LineCharges, TheSenderWritesAQueuedReplyForWhomItWasQueued) {
    ClientHandle const client = &slots[0];
    const std::string key(32, 'b');
    connectKeyed(hub, client, key);
    const json running = {{"status", "running"}, {"result", {{"framenumber", 0}}}};
    auto request = std::make_shared<RequestInfo>("VideoDetectAnalyze", key, 5, &hub);
    request->charge = "peer 10.0.0.5";
    hub.PostResponseInfo("progress", key, 5, running, request);
    {
        const kvo::log::ChargeScope scope("key bbbbbbbb");
        hub.PostResponseInfo("progress", key, 6, running, nullptr);
    }
    const auto written = writes.waitFor(client, 2);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].charge, "peer 10.0.0.5");
    EXPECT_EQ(written[1].charge, "key bbbbbbbb");
}
