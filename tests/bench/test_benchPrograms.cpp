// The built anchor and load generator end to end: a short run, a peer that answers wrongly, one that goes away.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

using nlohmann::json;

// The anchor as a child process on a port it picked, stopped with the test.
class Anchor {
public:
    // Forks and runs the anchor with --port=0 and its standard output on a pipe, then reads its
    // first line and takes the number after the last colon as the port. For example, a line ending
    // ":40123\n" gives stoi("40123\n") = 40123, because stoi stops at the newline. If there is no
    // colon, rfind gives npos, npos + 1 wraps to 0, and the whole line is parsed.
    Anchor() {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(ANCHOR_BIN, ANCHOR_BIN, "--port=0", static_cast<char*>(nullptr));
            // Reached only if execl failed. _Exit leaves the child without running the test
            // program's destructors or exit handlers, and the parent then reads end of file and
            // throws "the anchor said nothing".
            std::_Exit(127);
        }
        ::close(out[1]);
        // The stream owns the read end and closes it when the constructor returns, so only the
        // first line is ever read.
        std::unique_ptr<FILE, int (*)(FILE*)> stream(::fdopen(out[0], "r"), std::fclose);
        char line[256] = {};
        if (!stream || !std::fgets(line, sizeof line, stream.get()))
            throw std::runtime_error("the anchor said nothing");
        const std::string text = line;
        port = std::stoi(text.substr(text.rfind(':') + 1));
    }
    // Asks the anchor to stop and reaps it. The expectation holds only if SIGTERM leads to a
    // normal exit with status 0; a death by the signal itself fails the test.
    ~Anchor() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the anchor did not stop cleanly: " << status;
    }

    int port = 0;

private:
    pid_t pid = -1;
};

// Answers its one connection's first lines as the anchor does, then closes
// it: a server that goes away in the middle of a run, at a known moment.
class ShortLivedPeer {
public:
    // Binds loopback with port 0 so the kernel picks a free port, which getsockname reads back.
    // The server thread starts only after listener and port are set, because it reads listener
    // through `this`.
    explicit ShortLivedPeer(int answers) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port = ntohs(address.sin_port);
        server = std::thread([this, answers] { serve(answers); });
    }
    // Joins before closing, because serve polls and accepts on listener until it returns.
    ~ShortLivedPeer() {
        server.join();
        ::close(listener);
    }

    int port = 0;

private:
    // Waits up to 10 s for a connection and returns without accepting if none comes. Each newline
    // received counts as one request and gets a "starting" then "complete" pair. After `answers`
    // pairs the connection is closed. With 5 answers, the set-up request and four round trips are
    // answered, and the fifth request finds the connection gone.
    void serve(int answers) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) != 1) return;
        const int connection = ::accept(listener, nullptr, nullptr);
        const std::string pair = progressLine("starting") + progressLine("complete");
        char buffer[4096];
        for (int answered = 0; answered < answers;) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            // Several requests in one recv each get their own answer, and the scan stops mid-chunk
            // once the count is reached.
            for (ssize_t i = 0; i < got && answered < answers; ++i) {
                if (buffer[i] != '\n') continue;
                ::send(connection, pair.data(), pair.size(), MSG_NOSIGNAL);
                ++answered;
            }
        }
        ::close(connection);
    }

    // Every answer carries request id 1, whatever the request's id was.
    static std::string progressLine(const std::string& status) {
        return json{{"msgtype", "progress"}, {"progress", {{"status", status}}}, {"requestid", 1}}.dump() + "\n";
    }

    int listener = -1;
    std::thread server;
};

struct LoadRun {
    // Stays -1 when the load generator did not exit normally.
    int status = -1;
    std::string out;
};

// vexaLoad running against 127.0.0.1:port, its output read when it ends.
class LoadProcess {
public:
    // popen runs the command through the shell, so `options` may end in "2>&1" to capture standard
    // error along with the output.
    LoadProcess(int port, const std::string& options) {
        const std::string command = std::string(LOAD_BIN) + " 127.0.0.1 " + std::to_string(port) + " " + options;
        pipe = ::popen(command.c_str(), "r");
        if (!pipe) throw std::runtime_error("popen failed");
    }
    ~LoadProcess() {
        if (pipe) ::pclose(pipe);
    }

    // Reads to end of file before pclose, which waits for the process to exit.
    LoadRun finish() {
        LoadRun run;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
        // exchange empties `pipe` so the destructor does not close it a second time.
        const int raw = ::pclose(std::exchange(pipe, nullptr));
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return run;
    }

private:
    FILE* pipe = nullptr;
};

// The JSON line: the last line of the output.
json resultOf(const LoadRun& run) {
    // Drops trailing newlines, then keeps what follows the last remaining newline. For example,
    // "log\n{...}\n\n" becomes "log\n{...}" and then "{...}". With no newline left, rfind + 1 is 0
    // and the whole text is parsed.
    const std::string text = run.out.substr(0, run.out.find_last_not_of('\n') + 1);
    return json::parse(text.substr(text.rfind('\n') + 1));
}

TEST(BenchPrograms, TwoConnectionsAgainstTheAnchorCountRoundTripsWithoutError) {
    Anchor anchor;
    const LoadRun run =
        LoadProcess(anchor.port, "--kind=anchor --connections=2 --seconds=1 --interval=0.5 --idle=3").finish();
    ASSERT_EQ(run.status, 0) << run.out;
    const json result = resultOf(run);
    EXPECT_EQ(result["kind"], "anchor");
    EXPECT_EQ(result["connections"], 2);
    EXPECT_EQ(result["threads"], 2);
    EXPECT_EQ(result["errors"], 0);
    EXPECT_GT(result["roundTrips"].get<double>(), 0);
    EXPECT_GT(result["rate"].get<double>(), 0);
    ASSERT_EQ(result["intervals"].size(), 2u);
    for (const json& rate : result["intervals"]) EXPECT_GT(rate.get<double>(), 0);
}

TEST(BenchPrograms, APeerThatAnswersWronglyFailsTheRun) {
    Anchor anchor;
    // A redis conversation against the anchor gets the anchor's JSON where "+PONG" was expected,
    // so the run exits 1 and says so.
    const LoadRun run = LoadProcess(anchor.port, "--kind=redis --seconds=1 2>&1").finish();
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("expected +PONG"), std::string::npos) << run.out;
}

TEST(BenchPrograms, APeerThatGoesAwayDuringTheRunFailsIt) {
    // Five answers: the first goes to the set-up, four count as round trips, and the next request
    // finds the connection closed, which is the one error.
    ShortLivedPeer peer(5);
    const LoadRun run = LoadProcess(peer.port, "--kind=anchor --seconds=1 2>&1").finish();
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("connection 1: "), std::string::npos) << run.out;
    const json result = resultOf(run);
    EXPECT_EQ(result["errors"], 1) << run.out;
    EXPECT_EQ(result["roundTrips"], 4) << "the set-up answer is not counted: " << run.out;
}

}  // namespace
