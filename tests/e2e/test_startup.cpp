// Start-up, exit codes and the interrupt of the real vexaServer binary.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/logFiles.h"
#include "tests/e2e/protocolHelpers.h"
#include "tests/support/LogTally.h"

using namespace std::chrono_literals;

// An interrupt at a terminal and a service manager's stop end the server
// alike: the signal's line, the log drained with the sums of what was held
// back, and the exit status minus the signal number.
TEST(Startup, StopSignalsDrainTheLogAndEndWithMinusSignalStatus) {
    // Past the client's burst, so many lines are held back in sums that are
    // not due yet: only the drain writes them.
    constexpr int kPings = 3000;
    // Each signal gets a fresh server, so the log of one run never mixes with the other's.
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        ServerProcess server;
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
        // The signal is sent only once the main loop has started.
        ASSERT_TRUE(server.waitForOutput("main: libuv main loop"));
        std::string key;
        {
            LineClient client(server.port());
            key = connectClient(client, 1);
            std::string pings;
            // The pings use ids 2 to 3001 and are sent in one write, so that more log lines are
            // produced than the client's budget lets through.
            for (int id = 2; id <= kPings + 1; ++id) pings += requestLine(id, "ping", key);
            client.send(pings);
            // 6000 replies, a "starting" and a "complete" for each ping, are read before
            // signalling, so every ping has been logged before the stop.
            for (int i = 0; i < 2 * kPings; ++i) ASSERT_TRUE(readReply(client).is_object()) << i;
        }

        server.signal(sig);
        const auto code = server.waitForExit();
        ASSERT_TRUE(code.has_value());
        // SIGINT (2) gives status 254 and SIGTERM (15) gives 241.
        EXPECT_EQ(*code, 256 - sig);  // exit(-sig) as an 8-bit status
        const std::string log = server.output();
        EXPECT_NE(log.find("main.signalHandler: ERROR sig=" + std::to_string(sig)), std::string::npos) << log;
        // This per-message log line is counted both where it was written and where it was held
        // back in sums.
        const std::string line = "UVClientHandler.CheckData: B uvClientHandle=";
        const auto held = [&log, &line](const std::string& client) {
            return vexa::test::heldAtStatement(log, client, "server/messaging/UVClientHandler.cpp", line);
        };
        // Lines charged to the connection are labelled with the key's first 8 characters and the
        // peer address.
        const std::uint64_t heldForKey = held("key " + key.substr(0, 8) + " of peer 127.0.0.1");
        EXPECT_GT(heldForKey, 0u) << "the pings must outrun the budget, or the sums go untested";
        // Written lines plus lines held for the key plus lines held for the bare peer must account
        // for exactly 3001 messages, so the drain loses nothing and counts nothing twice.
        EXPECT_EQ(vexa::test::tallyLines(log, line).written + heldForKey + held("peer 127.0.0.1"),
                  static_cast<std::uint64_t>(kPings + 1))  // and the connect
            << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }
}

TEST(Startup, PortTextParsesLikeStrtol) {
    // Trailing junk ("%dabc") and a leading space (" %d") are both accepted, as strtol would read
    // them.
    for (const std::string& decoration : {std::string("%dabc"), std::string(" %d")}) {
        ServerProcess server;
        std::string text = decoration;
        // Replaces "%d" with the port the server was given.
        text.replace(text.find("%d"), 2, std::to_string(server.port()));
        server.setEnv("VEXA_PORT", text);
        server.start();
        EXPECT_TRUE(server.waitUntilListening()) << "port text '" << text << "'\n" << server.output();
    }
}

TEST(Startup, InvalidPortTextEndsWithExitCodeOne) {
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"abc", "main: ERROR  invalid port expression 'abc' ("},
        {"99999999999", "main: ERROR  invalid port expression '99999999999' ("},
        {"", "main: ERROR  invalid port expression '' ("},
    };
    // Each case starts its own server and must exit with status 1, logging the port text back
    // inside quotes.
    for (const auto& c : cases) {
        ServerProcess server;
        server.setEnv("VEXA_PORT", c.text);
        server.start();
        // Generous: a sanitized start on a busy machine is slow; a hang still fails.
        const auto code = server.waitForExit();
        ASSERT_TRUE(code.has_value()) << c.text;
        EXPECT_EQ(*code, 1) << c.text;
        EXPECT_NE(server.output().find(c.line), std::string::npos) << server.output();
    }
}

TEST(Startup, PortInUseEndsWithExitCodeOne) {
    ServerProcess server;
    // The port is taken first on loopback by a listening socket, so the server's own listen must
    // fail.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);

    server.start();
    const auto code = server.waitForExit();
    ::close(fd);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(server.output().find("main: ERROR  Listen error "), std::string::npos) << server.output();
}

TEST(Startup, BadSchemaFileEndsBeforeListening) {
    const struct {
        const char* name;
        const char* content;  // nullptr: no file at all
    } cases[] = {
        {"missing", nullptr},
        {"empty", ""},
        {"two values", "{} {}"},
        {"comment", "// schema\n{}"},
    };
    // A missing schema file, an empty one, one holding two values, and one starting with a comment
    // each fail schema initialization with status 1.
    for (const auto& c : cases) {
        ServerProcess server;
        std::filesystem::remove(server.root() / "jsonSchema.txt");
        if (c.content) {
            std::ofstream(server.root() / "jsonSchema.txt") << c.content;
        }
        server.start();
        const auto code = server.waitForExit();
        ASSERT_TRUE(code.has_value()) << c.name;
        EXPECT_EQ(*code, 1) << c.name;
        const std::string out = server.output();
        EXPECT_NE(out.find("MessageHandler.Init: JSONSchemaValidator.Init FAILED"), std::string::npos) << out;
        // The server must stop before setting up networking.
        EXPECT_EQ(out.find("Initializing TCP stack"), std::string::npos) << c.name;
    }
}

TEST(Startup, VersionAndHelpComeFromTheCommandLine) {
    ServerProcess version;
    // Exactly one line is printed, and the exit status is 0.
    version.start({"--version"});
    ASSERT_EQ(version.waitForExit(), 0);
    EXPECT_EQ(version.output(), "vexaServer 1.0\n");

    // Options need not come first.
    ServerProcess late;
    // "--version" is honoured even after an unknown argument.
    late.start({"bogus", "--version"});
    ASSERT_EQ(late.waitForExit(), 0) << late.output();
    EXPECT_EQ(late.output(), "vexaServer 1.0\n");

    ServerProcess help;
    help.start({"--help"});
    ASSERT_EQ(help.waitForExit(), 0);
    EXPECT_NE(help.output().find("-c config_file   Config file. [default: ./vexaServerConfig.cfg]"), std::string::npos);
}

TEST(Startup, LevelTextsThatAreNoPlainNameStillStartWithALogFile) {
    // " info" is what "LoggingLevel: info" stores; a quote must not break the document either.
    for (const std::string level : {" info", "in\"fo", "info\\"}) {
        ServerProcess server;
        server.writeConfig("LoggingLevel:" + level + "\n");
        server.setEnv("VEXA_LOG_DIR", (server.root() / "logs").string());
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << level << "\n" << server.output();
        EXPECT_TRUE(std::filesystem::exists(server.root() / "logs" / "vexa.log")) << level;
    }
}

TEST(Startup, LogDirectoryFromEnvironmentGetsTheLogFile) {
    ServerProcess server;
    const auto logDir = server.root() / "logs" / "nested";
    // The log folder is nested and does not exist yet; the server must create it.
    server.setEnv("VEXA_LOG_DIR", logDir.string());
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    const auto logFile = logDir / "vexa.log";
    ASSERT_TRUE(std::filesystem::exists(logFile));
    LineClient client(server.port());
    client.send("{\"msgtype\":\"client\",\"requestid\":1,\"client\":{\"requesttype\":\"connect\"}}\n");
    // The file sink flushes at the configured level (info), so the line comes without a later one.
    const std::string line = "MessageHandler.MessageBuilder: requestID=1  msgType=client";
    // The line is looked for in the file while it is still being written, with no later line
    // needed to flush it.
    EXPECT_NE(waitForFileText(logFile, line).find(line), std::string::npos);
}

// The lines written while the configuration is read come before the log file
// is configured from it: they reach standard error, and the file once it opens.
TEST(Startup, TheConfigurationsLinesReachStandardErrorAndTheLogFile) {
    ServerProcess server;
    // Four entries: a number with trailing junk, one above its range, one below its range, and an
    // unknown key. Each must produce its own warning.
    server.writeConfig("MaxQueuedRequests:7abc\nImageQuality:200\nMaxQueuedRequestsPerClient:0\nTrackerType:t\n");
    const auto logFile = server.root() / "logs" / "vexa.log";
    server.setEnv("VEXA_LOG_DIR", logFile.parent_path().string());
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    // Reading waits until the file holds its first line, which shows the file sink has opened.
    const std::string text = waitForFileText(logFile, "Logging initialized.");

    const struct {
        const char* level;
        std::string text;
    } lines[] = {
        {"info", "Loading configuration from (1) " + (server.root() / "vexaServerConfig.cfg").string()},
        {"warning", "VexaConfig.Load: IGNORED invalid number for key=MaxQueuedRequests value=7abc"},
        {"warning",
         "VexaConfig.Load: CLAMPED out-of-range number for key=ImageQuality value=200 range=1..100, takes 100"},
        {"warning",
         "VexaConfig.Load: IGNORED out-of-range number for key=MaxQueuedRequestsPerClient value=0 range=1..1000000, "
         "keeps 1000"},
        {"warning", "VexaConfig.Load: UNKNOWN config key=TrackerType"},
        {"info", "VexaConfig.Load: config ints: ImageQuality : 100"},
        {"info", "VexaConfig.Load: config strings: TrackerType : t"},
    };
    const std::string out = server.output();
    for (const auto& line : lines) {
        SCOPED_TRACE(line.text);
        // The level tag, such as "[warning] ", must appear on the same line, ahead of the text.
        const std::string tagged = std::string("[") + line.level + "] ";
        for (const std::string* log : {&out, &text}) {
            // The line feed makes the match end where the line ends, so a longer line does not
            // pass.
            const std::size_t at = log->find(line.text + "\n");
            ASSERT_NE(at, std::string::npos) << (log == &out ? "standard error:\n" : "log file:\n") << *log;
            const std::size_t start = log->rfind('\n', at) + 1;  // npos + 1 is 0
            EXPECT_NE(log->substr(start, at - start).find(tagged), std::string::npos) << log->substr(start, at - start);
        }
        // The lines kept from before the file opened must be written into it only once.
        EXPECT_EQ(countOf(text, line.text + "\n"), 1u) << "written into the file once";
    }
}

// The log's size is a setting: vexa.log becomes vexa.1.log at LoggingFileBytes
// and only LoggingOldFiles older files are kept. With one, the start-up lines
// are gone after the second turn, and no third file appears.
TEST(Startup, LogFileBytesAndOldFilesBoundTheLog) {
    // The file turns at 64 KiB.
    constexpr std::uintmax_t kFileBytes = 65536;
    ServerProcess server;
    server.writeConfig("LoggingFileBytes:" + std::to_string(kFileBytes) + "\nLoggingOldFiles:1\n");
    const auto logDir = server.root() / "logs";
    server.setEnv("VEXA_LOG_DIR", logDir.string());
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    const auto current = logDir / "vexa.log";
    const auto older = logDir / "vexa.1.log";
    const std::string firstLine = "Logging initialized.";
    ASSERT_NE(waitForFileText(current, firstLine).find(firstLine), std::string::npos);

    // Each ping writes about 800 bytes, so some 170 turn the file twice, well
    // within a client's burst; the rounds stop once they have.
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    constexpr int kRounds = 100;
    constexpr int kPingsARound = 20;
    int id = 2;
    // The first line is looked for in both the current file and the older one; it is gone only
    // once the older file has turned as well.
    const auto startStillKept = [&] {
        return fileText(current).find(firstLine) != std::string::npos ||
               fileText(older).find(firstLine) != std::string::npos;
    };
    // At most 100 rounds of 20 pings, 2000 pings in all; the rounds stop as soon as the first line
    // is gone.
    for (int round = 0; round < kRounds && startStillKept(); ++round) {
        std::string pings;
        for (int i = 0; i < kPingsARound; ++i) pings += requestLine(id++, "ping", key);
        client.send(pings);
        // Every round's 40 replies are read before the next round, so the client stays within its
        // burst.
        for (int i = 0; i < 2 * kPingsARound; ++i) ASSERT_TRUE(readReply(client).is_object()) << round;
    }
    EXPECT_FALSE(startStillKept()) << "the first file was never dropped after " << id - 2 << " pings";
    EXPECT_TRUE(std::filesystem::exists(older));
    // With LoggingOldFiles at 1, a second older file must never appear.
    EXPECT_FALSE(std::filesystem::exists(logDir / "vexa.2.log"));
    // Neither file may grow past the configured size.
    EXPECT_LE(std::filesystem::file_size(current), kFileBytes);
    EXPECT_LE(std::filesystem::file_size(older), kFileBytes);
}

TEST(Startup, MissingPipelineKeysAreNamedInOneWarningAndRequestsAreStillServed) {
    // The warning names all ten missing keys in this order, on one line.
    const std::string warning =
        "main: WARNING  pipeline keys missing, jobs that need them fail: PipelineDetectAnalyzeFolder, "
        "PipelineDetectAnalyzeMain, PipelineFaceRecoFolder, PipelineRecoFaceEnrollMain, PipelineRecoFaceIdentifyMain, "
        "PipelineTrackObjectsClassifyFolder, PipelineTrackObjectsClassifyMain, PipelineTrackObjectsClassifySubMMC, "
        "PipelineTrackObjectsClassifySubLPR, PipelineTrackObjectsClassifySubFace\n";
    // The server runs once with no configuration file and once with a file that sets no pipeline
    // key; both must warn and both must serve.
    for (const bool withFile : {false, true}) {
        ServerProcess server;
        if (withFile) {
            server.writeConfig("MaxPipelineThreadCount:2\n");
        } else {
            std::filesystem::remove(server.root() / "vexaServerConfig.cfg");
        }
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
        const std::string out = server.output();
        EXPECT_NE(out.find(warning), std::string::npos) << out;
        // The phrase must appear exactly once in the output.
        EXPECT_EQ(out.find("pipeline keys missing"), out.rfind("pipeline keys missing")) << out;

        LineClient client(server.port());
        expectPingServed(client, connectClient(client, 1), 2);
    }
}

TEST(Startup, SchemaFileThatIsAFolderOrWouldExhaustTheStackEndsWithExitCodeOne) {
    const struct {
        const char* name;
        std::string content;  // empty: a folder takes the file's place
        std::string line;     // after "JSONSchemaValidator::Init: "
    } cases[] = {
        {"folder", "", "FAILED to read pathSchemaFile=%s  error=is a folder\n"},
        {"self reference", R"({"$ref":"#"})", "REFUSED pathSchemaFile=%s  error=reference cycle # -> #\n"},
        {"100000 deep", std::string(100000, '[') + std::string(100000, ']'),
         "REFUSED pathSchemaFile=%s  error=nested deeper than 256 levels at #/0/0/0/"},
    };
    for (const auto& c : cases) {
        ServerProcess server;
        const auto schema = server.root() / "jsonSchema.txt";
        std::filesystem::remove(schema);
        if (c.content.empty()) {
            std::filesystem::create_directory(schema);
        } else {
            std::ofstream(schema) << c.content;
        }
        server.start();
        const auto code = server.waitForExit();
        ASSERT_TRUE(code.has_value()) << c.name;
        EXPECT_EQ(*code, 1) << c.name;
        std::string line = "JSONSchemaValidator::Init: " + c.line;
        // The schema's full path replaces "%s" in the expected line.
        line.replace(line.find("%s"), 2, schema.string());
        const std::string out = server.output();
        EXPECT_NE(out.find(line), std::string::npos) << c.name << "\n" << out.substr(0, 4000);
        EXPECT_EQ(out.find("Initializing TCP stack"), std::string::npos) << c.name;
    }
}

TEST(Startup, OpenFileLimitIsRaisedToTheHardOneSoMoreClientsThanTheSoftOneAreServed) {
    rlimit inherited{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
    // A soft limit of 48 is far below the 100 connections opened here, so they can only be served
    // if the server raises its limit.
    constexpr rlim_t kLowSoftLimit = 48;
    constexpr int kClients = 100;
    // The hard limit must exceed 200 descriptors so the server has room to raise its soft limit.
    ASSERT_GT(inherited.rlim_max, rlim_t{2 * kClients}) << "the hard limit leaves no room to raise the soft one";

    ServerProcess server;
    rlimit low = inherited;
    low.rlim_cur = kLowSoftLimit;
    // The test's own soft limit is lowered only around start(), so the child inherits it, and it
    // is restored straight away.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    server.start();  // the child inherits the low soft limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    // The server logs the hard limit as its open file limit.
    EXPECT_TRUE(server.waitForOutput("main: open file limit=" + std::to_string(inherited.rlim_max) + "\n"))
        << server.output();

    std::vector<std::unique_ptr<LineClient>> clients;
    // All 100 connections are opened before any of them connects, so they are all held at the same
    // time.
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<LineClient>(server.port()));
    int served = 0;
    for (int i = 0; i < kClients; ++i) {
        clients[i]->send(clientLine(i + 1, "connect"));
        const nlohmann::json reply = readReply(*clients[i]);
        // The JSON pointer's default of an empty string means a reply without a status is simply
        // not counted as served.
        if (reply.is_object() && reply.value(nlohmann::json::json_pointer("/progress/status"), "") == "complete")
            ++served;
    }
    EXPECT_EQ(served, kClients) << server.output();
}
