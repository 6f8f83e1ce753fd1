// What clients can make the server hold: buffers of closed connections and of
// large lines. Measured as the server process's resident memory.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/RunningServerTest.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"

namespace {

constexpr int kClients = 64;
constexpr std::size_t kMiB = 1024 * 1024;
// Well under the 64 MiB the clients' bytes would hold if they were kept.
constexpr std::size_t kAllowedGrowth = 16 * kMiB;

class Resources : public RunningServerTest {
protected:
    void SetUp() override {
        // A sanitizer's quarantine would hold freed memory resident on purpose.
        const char* asan = std::getenv("ASAN_OPTIONS");
        server.setEnv("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0");
        RunningServerTest::SetUp();
    }
};

// A line the schema refuses after its request id is registered: the record
// then holds an id, which used to keep it (and its buffer) for ten minutes.
std::string refusedLine(int requestID) {
    return "{\"client\":{\"requesttype\":\"x\"},\"msgtype\":\"client\",\"requestid\":" + std::to_string(requestID) +
           "}\n";
}

// Waits until `client` is answered, so every byte sent before has been read.
void roundTrip(LineClient& client, int requestID) {
    client.send(refusedLine(requestID));
    ASSERT_TRUE(client.readLine().has_value());
}

}  // namespace

TEST_F(Resources, ClosedConnectionsGiveBackTheirUnreadBytes) {
    LineClient probe(server.port());
    roundTrip(probe, 1);
    const std::size_t before = server.residentBytes();
    ASSERT_GT(before, 0u);

    const std::string partial(1000000, 'x');  // no line feed: never a line
    for (int i = 0; i < kClients; ++i) {
        // Keyed, so each connection's lines have a budget of their own and
        // its closing line below is written, not summed with the others'.
        LineClient client(server.port());
        connectClient(client, 1);
        roundTrip(client, 2);
        client.send(partial);
        roundTrip(probe, 2 + i);  // the probe's line is served after the partial bytes were read
        client.close();
    }
    roundTrip(probe, 1000);
    // Logged by each closing after its buffer went.
    ASSERT_GE(server.waitForLogLines("MessageHandler.ClientInvalidate: uvClientHandlers.size=", kClients).all(),
              static_cast<std::uint64_t>(kClients))
        << server.output();
    const std::size_t after = server.residentBytes();
    EXPECT_LT(after, before + kAllowedGrowth) << "before " << before << " after " << after;
}

TEST_F(Resources, ALargeLineLeavesNoLargeBufferOnALiveConnection) {
    LineClient probe(server.port());
    roundTrip(probe, 1);
    const std::size_t before = server.residentBytes();

    const std::string large = "{\"client\":{\"requesttype\":\"x\",\"pad\":\"" + std::string(1000000, 'p') +
                              "\"},\"msgtype\":\"client\"," + "\"requestid\":1}\n";
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<LineClient>(server.port()));
        clients.back()->send(large);
        ASSERT_TRUE(clients.back()->readLine().has_value()) << server.output();
    }
    const std::size_t after = server.residentBytes();
    EXPECT_LT(after, before + kAllowedGrowth) << "before " << before << " after " << after;
}
