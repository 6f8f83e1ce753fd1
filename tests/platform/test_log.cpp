// The logging layer: level names, the file sink from a YAML document, escaping.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hubWrappers.h"
#include "kvo/core/Exception.hpp"
#include "kvo/log/log.hpp"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vexa-log-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        kvo::log::reset();
        kvo::log::setLevel(kvo::log::info);
        fs::remove_all(dir);
    }
    fs::path dir;
};

}  // namespace

TEST(LogLevels, NamesMapOntoLevelsAndUnknownNamesLeaveTheLevel) {
    const struct {
        const char* name;
        int level;
        bool known;
    } cases[] = {
        {"detail", 1, true}, {"debug", 1, true},   {"info", 2, true},   {"INFO", 2, true},
        {"warning", 3, true}, {"warn", 3, true},   {"error", 4, true},  {"verbose", 2, false},
        {" info", 2, false},  {"", 2, false},
    };
    for (const auto& c : cases) {
        int level = kvo::log::info;
        EXPECT_EQ(kvo::log::toLevel(c.name, level), c.known) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
    }
}

TEST_F(LogTest, ServerTemplateConfiguresARotatingFileAtItsLevel) {
    const fs::path file = dir / "vexa.log";
    std::istringstream yaml(buildLoggingConfig("warning", file.string()));
    kvo::log::reset();
    kvo::log::configure(yaml);
    kvo::log::setLevel(kvo::log::detail);  // the sink's own level still filters

    kvo::log::emit("root", kvo::log::info, "not this one");
    kvo::log::emit("root", kvo::log::error, "main: ERROR  something");
    const std::string text = readFile(file);
    EXPECT_EQ(text.find("not this one"), std::string::npos);
    EXPECT_NE(text.find("main: ERROR  something"), std::string::npos);
}

TEST_F(LogTest, TemplateHasTheExpectedShape) {
    EXPECT_EQ(buildLoggingConfig("info", "/var/log/x/vexa.log"),
              "\nasync: 0\nflush: \"info\"\nsinks:\n- type: file\n  path: \"/var/log/x/vexa.log\"\n  limits:\n"
              "    size: 10000000\n    count: 3\n  level: \"info\"\nlevels:\n  info:\n  - \".*\"\n");
}

TEST_F(LogTest, UnknownLevelNameInTheTemplateStillConfigures) {
    const fs::path file = dir / "vexa.log";
    std::istringstream yaml(buildLoggingConfig("verbose", file.string()));
    kvo::log::reset();
    EXPECT_NO_THROW(kvo::log::configure(yaml));
    kvo::log::emit("root", kvo::log::info, "at info");
    kvo::log::reset();
    EXPECT_NE(readFile(file).find("at info"), std::string::npos);
}

TEST_F(LogTest, ControlCharactersCannotForgeLines) {
    const fs::path file = dir / "escape.log";
    std::istringstream yaml("sinks:\n- type: file\n  path: \"" + file.string() + "\"\n");
    kvo::log::reset();
    kvo::log::configure(yaml);
    kvo::log::emit("root", kvo::log::info, "client said: x\n[fake] line\r\x01");
    kvo::log::reset();
    const std::string text = readFile(file);
    EXPECT_NE(text.find("client said: x\\n[fake] line\\r\\x01"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(LogTest, UnusableDocumentsThrowPlatformExceptions) {
    for (const std::string& doc : {std::string("sinks:\n- type: carrier-pigeon\n"),
                                  std::string("sinks:\n- type: file\n  path: \"/proc/none/x.log\"\n"),
                                  std::string("sinks: [unclosed\n")}) {
        std::istringstream yaml(doc);
        EXPECT_THROW(kvo::log::configure(yaml), kvo::Exception) << doc;
    }
}
