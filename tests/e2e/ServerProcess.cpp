// Starting, watching and stopping the real server binary for the end-to-end tests.
#include "tests/e2e/ServerProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel choose a port, which getsockname reads back. The socket is
// closed before returning, so nothing holds the port afterwards.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// The process id plus a random number gives each fixture its own root, even for several servers in
// one process. The shipped schema and configuration are copied in so tests may change their
// copies.
ServerProcess::ServerProcess() : executable(fs::path(VEXA_RUNTIME_DIR) / "vexaServer") {
    std::random_device random;
    rootDir = fs::temp_directory_path() / ("vexa-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(rootDir);
    fs::copy_file(fs::path(VEXA_SOURCE_DIR) / "config" / "jsonSchema.txt", rootDir / "jsonSchema.txt");
    fs::copy_file(fs::path(VEXA_SOURCE_DIR) / "config" / "vexaServerConfig.cfg", rootDir / "vexaServerConfig.cfg");
    outputFile = rootDir / "server.out";
    listenPort = freeLoopbackPort();
    env["VEXA_SERVER_ROOT"] = rootDir.string();
    env["VEXA_ADDR"] = "127.0.0.1";
    env["VEXA_PORT"] = std::to_string(listenPort);
}

ServerProcess::~ServerProcess() {
    // A sanitizer report from the server fails the test that ran it.
    const std::string out = output();
    // "runtime error:" is the undefined-behaviour sanitizer's report prefix; the output file is
    // read before the root is removed below.
    if (out.find("Sanitizer") != std::string::npos || out.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "vexaServer reported a sanitizer finding:\n" << out;
    }
    // Killing and reaping only a child that has not yet been reaped leaves no stray server or
    // zombie behind.
    if (pid > 0 && !exitCode) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(rootDir, ec);
}

// Replaces the copied configuration; the child is given this file on its command line at start.
void ServerProcess::writeConfig(const std::string& text) { std::ofstream(rootDir / "vexaServerConfig.cfg") << text; }

// In the child, server variables inherited from the test's own environment are cleared first, so
// only the env map reaches the server. Exit code 126 marks a failed limit and 127 a failed exec,
// and both show up in waitForExit.
void ServerProcess::start(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args{executable, "-c", (rootDir / "vexaServerConfig.cfg").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The parent only records the pid and does not wait; waitUntilListening is the usual next
    // call.
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        for (const char* name : {"VEXA_ADDR", "VEXA_PORT", "VEXA_SERVER_ROOT", "VEXA_LOG_DIR", "VEXA_LOG_LEVEL",
                                 "VEXA_MAX_PIPELINE_THREAD_COUNT", "DIR_PIPELINES_BASE"}) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        if (descriptorLimit) {
            const rlimit limit{*descriptorLimit, *descriptorLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(126);
        }
        // If the file cannot be opened, the child keeps the test's streams and output() reads
        // nothing.
        FILE* out = std::fopen(outputFile.c_str(), "w");
        if (out) {
            ::dup2(fileno(out), STDOUT_FILENO);
            ::dup2(fileno(out), STDERR_FILENO);
        }
        std::vector<char*> argv;
        // execv needs mutable char pointers; args outlives the call, so the pointers stay valid.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
}

// Checks for exit before each attempt, so a server that dies at startup returns false at once
// instead of after the whole timeout. Each probe connection is closed straight away, and the
// server sees it as a short-lived client.
bool ServerProcess::waitUntilListening(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitForExit(0ms)) return false;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(listenPort));
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Caches the code after the first successful reap; before start it returns nullopt. The do-while
// polls at least once, so a zero timeout still checks. A server killed by SIGKILL (9) reports 137.
std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (exitCode || pid <= 0) return exitCode;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// A memory figure of /proc/<pid>/status ("VmRSS:  1234 kB") in bytes; 0 when unknown.
static std::size_t statusBytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // std::stoull skips the spaces and stops at " kB", so "VmRSS:  1234 kB" gives 1234 * 1024
        // = 1263616. A process that is gone, or pid -1, has no status file and gives 0.
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
}

std::size_t ServerProcess::residentBytes() const { return statusBytes(pid, "VmRSS:"); }

std::size_t ServerProcess::peakResidentBytes() const { return statusBytes(pid, "VmHWM:"); }

// Does nothing before start or after the exit has been reaped, so no other process that reused the
// pid is signalled.
void ServerProcess::signal(int sig) {
    if (pid > 0 && !exitCode) ::kill(pid, sig);
}

// Rereads the whole file on every call; it is empty until the child has created it.
std::string ServerProcess::output() const {
    std::ifstream in(outputFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ServerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitForOutput(text, 1, timeout);
}

// Rereads and recounts the whole output every 20 ms; the do-while checks once even with a zero
// timeout.
bool ServerProcess::waitForOutput(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (countOf(output(), text) >= count) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Returns the last tally on timeout as well, so the caller can report how many lines were reached.
vexa::test::LogTally ServerProcess::waitForLogLines(const std::string& piece, std::uint64_t count,
                                                    std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const vexa::test::LogTally tally = vexa::test::tallyLines(output(), piece);
        if (tally.all() >= count || std::chrono::steady_clock::now() >= deadline) return tally;
        std::this_thread::sleep_for(20ms);
    }
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Searching resumes after the end of each match, so "aaa" holds "aa" once.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}
