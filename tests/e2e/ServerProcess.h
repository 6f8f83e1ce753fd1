// The real server binary as a child process of the end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "tests/support/HangGuard.h"
#include "tests/support/LogTally.h"

// A vexaServer child process on a free loopback port, with its own server
// root (schema and configuration) and its standard error captured in a file.
class ServerProcess {
public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::filesystem::path& root() const { return rootDir; }
    int port() const { return listenPort; }
    // Environment for the child; VEXA_SERVER_ROOT, VEXA_ADDR and VEXA_PORT are preset.
    // The root starts with the shipped schema and configuration.
    void setEnv(const std::string& name, const std::string& value) { env[name] = value; }
    void unsetEnv(const std::string& name) { env.erase(name); }
    void writeConfig(const std::string& text);
    // The server binary to start instead of the build's own.
    void setExecutable(const std::filesystem::path& path) { executable = path; }
    // Soft and hard open file limit of the child, so it cannot raise it.
    void setDescriptorLimit(rlim_t limit) { descriptorLimit = limit; }

    void start(const std::vector<std::string>& extraArgs = {});
    // True once the port accepts connections; false if the process ended first.
    bool waitUntilListening(std::chrono::milliseconds timeout = vexa::test::kHangGuard);
    // Exit code (or 128 + signal) once ended, nullopt on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = vexa::test::kHangGuard);
    void signal(int sig);
    // The running server's resident memory (VmRSS) in bytes; 0 when unknown.
    std::size_t residentBytes() const;
    // The most resident memory (VmHWM) it has held so far, in bytes; 0 when unknown.
    std::size_t peakResidentBytes() const;
    // The child's process id once started, else -1.
    pid_t processId() const { return pid; }

    std::string output() const;
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = vexa::test::kHangGuard) const;
    // True once the output holds `text` at least `count` times.
    bool waitForOutput(const std::string& text, std::size_t count,
                       std::chrono::milliseconds timeout = vexa::test::kHangGuard) const;
    // The lines holding `piece`, written or counted in a log site's sums
    // (vexa::test::tallyLines), once they reach `count` or the timeout passes.
    vexa::test::LogTally waitForLogLines(const std::string& piece, std::uint64_t count,
                                         std::chrono::milliseconds timeout = vexa::test::kHangGuard) const;

private:
    std::filesystem::path rootDir;
    std::filesystem::path outputFile;
    std::filesystem::path executable;
    std::map<std::string, std::string> env;
    std::optional<rlim_t> descriptorLimit;
    int listenPort = 0;
    pid_t pid = -1;
    std::optional<int> exitCode;
};

// A loopback port that nothing listens on right now.
int freeLoopbackPort();

// How many times `part` occurs in `text`, without overlaps.
std::size_t countOf(const std::string& text, const std::string& part);
