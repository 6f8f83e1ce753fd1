// An installed tree runs on its own: its programs load the platform library and plug-ins it holds.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `command` through the shell, its output going to `log`; its exit status, or -1.
int run(const std::string& command, const fs::path& log) {
    const int status = std::system((command + " >" + quoted(log) + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The files process `pid` has mapped whose name is `name`.
std::set<fs::path> mappedFiles(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<fs::path> files;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const fs::path file = line.substr(slash);
        if (file.filename() == name) files.insert(file);
    }
    return files;
}

}  // namespace

// Installed into a fresh prefix, the tool and the server take libkvo.so from
// beside themselves, not from this build tree, and the server serves, reads
// its own schema and pipelines and loads its own plug-ins.
TEST(Install, AnInstalledTreeRunsOnWhatItHolds) {
    ServerProcess server;
    const fs::path prefix = server.root() / "installed";
    const fs::path installLog = server.root() / "install.log";
    ASSERT_EQ(run(quoted(VEXA_CMAKE_COMMAND) + " --install " + quoted(VEXA_BINARY_DIR) + " --prefix " + quoted(prefix),
                  installLog),
              0)
        << readFile(installLog);
    const fs::path bin = fs::canonical(prefix / "bin");
    const fs::path kvo = bin / "libkvo.so";

    const fs::path picture = server.root() / "face.jpg";
    const fs::path toolLog = server.root() / "tool.log";
    ASSERT_EQ(
        run("LD_DEBUG=libs " + quoted(bin / "vexaSample") + " " +
                quoted(fs::path(VEXA_SOURCE_DIR) / "samples" / "faces" / "alice-1.scene.json") + " " + quoted(picture),
            toolLog),
        0)
        << readFile(toolLog);
    EXPECT_NE(readFile(toolLog).find("calling init: " + kvo.string() + "\n"), std::string::npos) << readFile(toolLog);

    server.setExecutable(bin / "vexaServer");
    server.unsetEnv("VEXA_SERVER_ROOT");
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    expectPingServed(client, key, 2);
    // Building the job's pipeline loads every plug-in of lib/PipelineNodes.
    fs::create_directories(server.root() / "thumbs");
    client.send(requestLine(3, "detect.analyze", key,
                            {{"detectiontypes", {"face"}},
                             {"videopath", picture.string()},
                             {"videotype", "image"},
                             {"outputthumbspath", (server.root() / "thumbs").string()}}));
    EXPECT_EQ(collectJob(client, 3).statuses().back(), "complete") << server.output();

    EXPECT_EQ(mappedFiles(server.processId(), "libkvo.so"), std::set<fs::path>{kvo});
    for (const char* plugin : {"Purgil.so", "Arbiton.so", "Vantor.so"}) {
        EXPECT_EQ(mappedFiles(server.processId(), plugin), std::set<fs::path>{bin / "lib" / "PipelineNodes" / plugin})
            << server.output();
    }
}
