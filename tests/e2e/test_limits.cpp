// Limits of the real server: its connection cap, running out of descriptors, and the length of logged lines.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/logFiles.h"
#include "tests/e2e/protocolHelpers.h"

using namespace std::chrono_literals;

// The address-sanitizer build checks dynamic types with UBSan, which probes
// memory through a pipe: in a process out of descriptors it reports a false
// finding and ends the process.
#if defined(__SANITIZE_ADDRESS__)
#define VEXA_VPTR_CHECKS_NEED_DESCRIPTORS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_VPTR_CHECKS_NEED_DESCRIPTORS 1
#endif
#endif

namespace {

const std::string kRefusal = "main.on_new_connection: WARNING  connection refused, MaxConnections=";
const std::string kOutOfDescriptors = "main.on_new_connection: ERROR  New connection error too many open files\n";
const std::string kConnectionEnded = "MessageHandler.ClientHandlerInvalidate: uvClient=";

// The shipped configuration with `lines` added.
void addConfig(ServerProcess& server, const std::string& lines) {
    std::ofstream(server.root() / "vexaServerConfig.cfg", std::ios::app) << "\n" << lines;
}

// Refusals of the cap: those logged each on a line of their own plus those
// counted in summary lines.
std::size_t refusalsLogged(const std::string& out) { return vexa::test::tallyLines(out, kRefusal).all(); }

// CPU seconds (user and system) the process has used.
// Only the descriptor test uses it, which the address-sanitizer build leaves out.
[[maybe_unused]] double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // the name may hold blanks
    std::string field;
    for (int i = 3; i < 14; ++i) fields >> field;  // state .. cmajflt
    double userTicks = 0;
    double systemTicks = 0;
    fields >> userTicks >> systemTicks;
    return (userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(Limits, ConnectionsBeyondMaxConnectionsAreRefusedAndLoggedUntilOneLeaves) {
    ServerProcess server;
    addConfig(server, "MaxConnections:3\n");
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    EXPECT_TRUE(server.waitForOutput("main: MaxConnections=3\n")) << server.output();
    // The readiness probe was a connection too.
    ASSERT_TRUE(server.waitForOutput(kConnectionEnded, 1)) << server.output();

    std::vector<std::unique_ptr<LineClient>> clients;
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<LineClient>(server.port()));
        keys.push_back(connectClient(*clients.back(), i + 1));
    }
    {
        LineClient fourth(server.port());
        EXPECT_TRUE(fourth.waitForClose());
    }
    EXPECT_TRUE(server.waitForOutput(kRefusal + "3 reached\n")) << server.output();
    expectPingServed(*clients.front(), keys.front(), 10);

    // A storm of refusals: the first lines are logged one by one, the rest
    // counted. The storm writes more than the site's burst of 16 KiB.
    constexpr std::size_t kStorm = 300;
    for (std::size_t i = 0; i < kStorm; ++i) {
        LineClient extra(server.port());
        ASSERT_TRUE(extra.waitForClose()) << "storm connection " << i;
    }
    const auto deadline = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
    while (refusalsLogged(server.output()) < kStorm + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string out = server.output();
    EXPECT_EQ(refusalsLogged(out), kStorm + 1) << out;
    EXPECT_LT(countOf(out, kRefusal), kStorm + 1) << "every refusal of the storm had a line of its own";

    clients.pop_back();
    ASSERT_TRUE(server.waitForOutput(kConnectionEnded, 2)) << server.output();
    // The end is logged before the socket is closed, on the connection's own loop:
    // until then a newcomer may still be refused, and is closed at once.
    std::unique_ptr<LineClient> newcomer;
    nlohmann::json reply;
    const auto lastAttempt = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
    for (int attempt = 0; !reply.is_object() && std::chrono::steady_clock::now() < lastAttempt; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(20ms);
        newcomer = std::make_unique<LineClient>(server.port());
        newcomer->send(clientLine(20, "connect"));
        reply = readReply(*newcomer);
    }
    ASSERT_TRUE(reply.is_object()) << server.output();
    const std::string key = reply["progress"]["result"].value("clientkey", "");
    expectPingServed(*newcomer, key, 21);
}

// Left out of the address-sanitizer build (above); the plain and thread builds run it.
#ifndef VEXA_VPTR_CHECKS_NEED_DESCRIPTORS
TEST(Limits, RunningOutOfDescriptorsPausesAcceptingWhileTheClientsItHasAreServed) {
    constexpr rlim_t kDescriptors = 64;
    constexpr int kCrowd = 80;  // more than the descriptors, fewer than the listen queue takes
    ServerProcess server;
    server.setDescriptorLimit(kDescriptors);
    addConfig(server, "MaxConnections:1000\n");  // above the descriptors: no cap on the way
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    LineClient first(server.port());
    const std::string key = connectClient(first, 1);

    std::vector<std::unique_ptr<LineClient>> crowd;
    for (int i = 0; i < kCrowd; ++i) crowd.push_back(std::make_unique<LineClient>(server.port()));
    ASSERT_TRUE(server.waitForOutput(kOutOfDescriptors)) << server.output().substr(0, 20000);

    // At the limit the loop sleeps instead of retrying the accept without end.
    const double cpuBefore = cpuSeconds(server.processId());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuSeconds(server.processId()) - cpuBefore, 0.2);
    expectPingServed(first, key, 2);

    crowd.clear();
    LineClient late(server.port());
    late.send(clientLine(3, "connect"));
    const nlohmann::json reply = readReply(late);  // after the crowd's leaving is handled
    ASSERT_TRUE(reply.is_object()) << server.output().substr(0, 20000);
    const std::string lateKey = reply["progress"]["result"].value("clientkey", "");
    expectPingServed(late, lateKey, 4);
    EXPECT_LT(countOf(server.output(), kOutOfDescriptors), 40u) << "accept errors flood the log";
}

#endif
TEST(Limits, WithoutMaxConnectionsAQuarterOfTheDescriptorsIsKeptFromConnections) {
    ServerProcess server;
    server.setDescriptorLimit(64);
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    EXPECT_TRUE(server.waitForOutput("main: MaxConnections=32 (open file limit=64 ")) << server.output();
    ASSERT_TRUE(server.waitForOutput(kConnectionEnded, 1)) << server.output();

    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<LineClient>(server.port()));
    int served = 0;
    int closed = 0;
    for (int i = 0; i < 40; ++i) {
        clients[i]->send(clientLine(i + 1, "connect"));
        if (readReply(*clients[i]).is_object()) {
            ++served;
        } else if (clients[i]->waitForClose(0ms)) {
            ++closed;
        }
    }
    EXPECT_EQ(served, 32);
    EXPECT_EQ(closed, 8);
    const std::string out = server.output();
    EXPECT_EQ(countOf(out, kRefusal + "32 reached\n"), 8u) << out;
    EXPECT_EQ(out.find("New connection error"), std::string::npos) << out;
}

TEST(Limits, AMegabyteLineIsLoggedCutToItsStart) {
    ServerProcess server;
    server.setEnv("VEXA_LOG_DIR", (server.root() / "logs").string());
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    const auto logFile = server.root() / "logs" / "vexa.log";
    LineClient client(server.port());
    connectClient(client, 1);
    const std::size_t before = fileText(logFile).size();

    const std::string start = "{\"msgtype\":\"client\",\"requestid\":2,\"padding\":\"";
    client.send(start + std::string(1000000, 'x') + "\n");
    client.send("{\"msgtype\":\"bogus\",\"requestid\":3}\n");  // its reply shows the long line was handled
    EXPECT_TRUE(readReply(client).is_object());

    std::string text;
    const std::string refused = "UVClientHandler.CheckData: incoming message BAD JSON  oneMessage=" + start + "xxx";
    const auto deadline = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
    while (text.find(refused) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        text = fileText(logFile);
    }
    EXPECT_NE(text.find(refused), std::string::npos) << text.substr(before, 4000);
    EXPECT_LT(text.size() - before, 64u * 1024) << "the line was logged in full";
    const std::string cut = " ... (" + std::to_string(start.size() + 1000000) + " bytes)";
    EXPECT_GE(countOf(text, cut), 2u) << "the line is logged as received and as refused, each cut to its start";
}
