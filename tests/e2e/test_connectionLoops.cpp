// Several connection loops in one server: each connection's replies, and replies addressed across loops.
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kLoops = 3;

class ConnectionLoops : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(server.root() / "vexaServerConfig.cfg", std::ios::app)
            << "\nConnectionThreads:" << kLoops << "\n";
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
        ASSERT_TRUE(server.waitForOutput("main: ConnectionThreads=" + std::to_string(kLoops))) << server.output();
    }

    ServerProcess server;
};

}  // namespace

// Connections go to the loops in turn, so these clients share every loop with
// one another; each sends its pings in one write and must get each request's
// "starting" then "complete", and nothing of anyone else's.
TEST_F(ConnectionLoops, ClientsOnEveryLoopAtOnceGetAllTheirRepliesAndOnlyTheirs) {
    constexpr int kClients = 2 * kLoops;
    constexpr int kPings = 300;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([this] {
            LineClient client(server.port());
            const std::string key = connectClient(client, 1);
            std::string burst;
            for (int id = 2; id < 2 + kPings; ++id) burst += requestLine(id, "ping", key);
            client.send(burst);
            std::map<int, std::vector<std::string>> statuses;
            for (int i = 0; i < 2 * kPings; ++i) {
                const json reply = readReply(client);
                ASSERT_TRUE(reply.is_object()) << "reply " << i << " missing";
                statuses[reply["requestid"].get<int>()].push_back(reply["progress"]["status"]);
            }
            ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kPings));
            for (const auto& [id, seen] : statuses) {
                EXPECT_EQ(seen, std::vector<std::string>({"starting", "complete"})) << "request " << id;
            }
            EXPECT_EQ(client.readLine(100ms), std::nullopt);
        });
    }
    for (auto& client : clients) client.join();
}

// A request names the key it is answered under, which may belong to a
// connection on another loop: the replies go there, and to no other.
TEST_F(ConnectionLoops, RepliesFollowTheKeyToAConnectionOfAnotherLoop) {
    std::vector<std::unique_ptr<LineClient>> clients;
    std::vector<std::string> keys;
    for (int c = 0; c < kLoops; ++c) {
        clients.push_back(std::make_unique<LineClient>(server.port()));
        keys.push_back(connectClient(*clients.back(), 1));
    }
    for (int from = 0; from < kLoops; ++from) {
        const int to = (from + 1) % kLoops;
        const int requestID = 10 + from;
        clients[from]->send(requestLine(requestID, "ping", keys[to]));
        EXPECT_EQ(readReply(*clients[to]), progressReply(requestID, "starting"));
        EXPECT_EQ(readReply(*clients[to]), progressReply(requestID, "complete"));
    }
    for (auto& client : clients) EXPECT_EQ(client->readLine(200ms), std::nullopt);
}
