// The vexaServer program: signals, configuration, the hub, then the libuv loop until it ends.
#include <signal.h>
#include <uv.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <docopt/docopt.h>
#include <sys/resource.h>

#include "kvo/core/environment.hpp"
#include "kvo/log/log.hpp"
#include "server/hubWrappers.h"
#include "server/jobs/PipelinePool.h"
#include "server/jobs/createJob.h"
#include "server/transport.h"

static const char* const kLogger = "root";

static const char kUsage[] =
    R"(
Usage:
  vexaServer [options]

options:
  -c config_file   Config file. [default: ./vexaServerConfig.cfg]
)";

// Logs the stop signal, writes out what the log still holds (its sums and its
// queue) and ends the process with status -sig. On the signal thread.
[[noreturn]] static void signalHandler(int sig) {
    KVO_LOG_ERROR(kLogger, "main.signalHandler: ERROR sig=" << sig);
    kvo::log::drain();  // _Exit runs no exit handlers
    std::_Exit(-sig);
}

// The signals that stop the server: an interrupt at a terminal, and what
// service managers and container runtimes send.
static constexpr std::array kStopSignals{SIGINT, SIGTERM};

// The stop signals are taken by a thread of its own through sigwait, so the
// handler may log safely. Called before any other thread exists: they all
// inherit the mask.
static void installSignalHandler() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kStopSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        signalHandler(sig);
    }).detach();
}

// A write to a connection its peer has reset must fail that write (EPIPE),
// not end the process. Called before any other thread exists.
static void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// Every connection holds a descriptor, so take all the hard limit allows.
// Logs the limit in force. Main thread, at start-up.
static void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        KVO_LOG_WARNING(kLogger, "main: WARNING  cannot read the open file limit ("
                                     << std::generic_category().message(errno) << ")");
        return;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            KVO_LOG_WARNING(kLogger, "main: WARNING  cannot raise the open file limit to "
                                         << limit.rlim_max << " (" << std::generic_category().message(errno) << ")");
        }
    }
    KVO_LOG_INFO(kLogger, "main: open file limit=" << limit.rlim_cur);
}

// strtol rules: leading blanks, optional sign, stops at the first non-digit.
static bool parsePort(const std::string& text, int& port, std::string& reason) {
    try {
        port = std::stoi(text);
    } catch (const std::exception& e) {
        reason = e.what();
        return false;
    }
    if (port < 0 || port > 65535) {
        reason = "port out of range 0..65535";
        return false;
    }
    return true;
}

int main(int argc, char** argv) {
    std::map<std::string, docopt::value> args =
        docopt::docopt(kUsage, {argv + 1, argv + argc}, true, "vexaServer 1.0", false);
    const std::string configPath = args["-c"].asString();

    ignoreBrokenPipes();
    installSignalHandler();

    KVO_LOG_INFO(kLogger, "Starting UV loop");
    uv_loop_t* loop = uv_default_loop();
    int r = transportInit(loop);
    if (r != 0) {
        KVO_LOG_ERROR(kLogger, "main: ERROR  async init error " << uv_strerror(r));
        return 1;
    }

    // Before the hub starts its workers, which take jobs from the pool.
    PipelinePool::Instance().SetJobFactory(createJobForPipelineType);

    KVO_LOG_INFO(kLogger, "Initializing message handler");
    if (!MessageHandler_Bootstrap(write_client, configPath)) return 1;
    raiseDescriptorLimit();

    KVO_LOG_INFO(kLogger, "Initializing TCP stack");
    const std::string host = kvo::getenv("VEXA_ADDR", "0.0.0.0");
    const std::string portText = kvo::getenv("VEXA_PORT", "8080");
    int port = 0;
    std::string reason;
    if (!parsePort(portText, port, reason)) {
        KVO_LOG_ERROR(kLogger, "main: ERROR  invalid port expression '" << portText << "' (" << reason << ")");
        return 1;
    }
    std::string failedStep;
    r = transportBind(host, port, failedStep);
    if (r != 0) {
        if (failedStep == "listen") {
            KVO_LOG_ERROR(kLogger, "main: ERROR  Listen error " << uv_strerror(r));
        } else if (failedStep == "loops") {
            KVO_LOG_ERROR(kLogger, "main: ERROR  cannot start the connection loops (" << uv_strerror(r) << ")");
        } else {
            KVO_LOG_ERROR(kLogger, "main: ERROR  invalid listen address '" << host << "' (" << failedStep << ": "
                                                                           << uv_strerror(r) << ")");
        }
        return 1;
    }

    KVO_LOG_INFO(kLogger, "main: libuv main loop");
    uv_run(loop, UV_RUN_DEFAULT);

    KVO_LOG_INFO(kLogger, "main: finishing MessageHandler_Wait");
    MessageHandler_Wait();
    return 0;
}
