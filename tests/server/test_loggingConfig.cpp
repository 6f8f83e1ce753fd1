// The server's logging template, applied by the platform's logger.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kvo/log/log.hpp"
#include "server/hubWrappers.h"
#include "tests/support/LogFileTest.h"

namespace fs = std::filesystem;

TEST_F(LogFileTest, ServerTemplateConfiguresARotatingFileAtItsLevel) {
    const fs::path file = dir / "vexa.log";
    // Each test resets the logger before configuring it from the template's YAML.
    std::istringstream yaml(buildLoggingConfig("warning", file.string()));
    kvo::log::reset();
    kvo::log::configure(yaml);
    kvo::log::setLevel(kvo::log::detail);  // the sink's own level still filters

    kvo::log::emit("root", kvo::log::info, "not this one");
    kvo::log::emit("root", kvo::log::error, "main: ERROR  something");
    // The template writes asynchronously, so drain before reading or the lines may not be in the
    // file yet.
    kvo::log::drain();
    const std::string text = readFile(file);
    EXPECT_EQ(text.find("not this one"), std::string::npos);
    EXPECT_NE(text.find("main: ERROR  something"), std::string::npos);
}

TEST_F(LogFileTest, TemplateHasTheExpectedShape) {
    // With no limits given, a file rotates at 10000000 bytes with three kept; the level appears
    // both as the sink's level and as the levels key matching every name.
    EXPECT_EQ(buildLoggingConfig("info", "/var/log/x/vexa.log"),
              "\nasync: 1\nflush: \"info\"\nsinks:\n- type: file\n  path: \"/var/log/x/vexa.log\"\n  limits:\n"
              "    size: 10000000\n    count: 3\n  level: \"info\"\nlevels:\n  info:\n  - \".*\"\n");
    // A third argument replaces size and count.
    EXPECT_NE(buildLoggingConfig("info", "vexa.log", {65536, 1000}).find("    size: 65536\n    count: 1000\n"),
              std::string::npos);
}

TEST_F(LogFileTest, UnknownLevelNameInTheTemplateStillConfigures) {
    const fs::path file = dir / "vexa.log";
    std::istringstream yaml(buildLoggingConfig("verbose", file.string()));
    kvo::log::reset();
    // "verbose" names no level the logger knows, yet configure accepts it and the info line still
    // reaches the file.
    EXPECT_NO_THROW(kvo::log::configure(yaml));
    kvo::log::emit("root", kvo::log::info, "at info");
    kvo::log::reset();
    EXPECT_NE(readFile(file).find("at info"), std::string::npos);
}

TEST_F(LogFileTest, TextsThatAreNoPlainNameAreQuotedNotSpliced) {
    // A level with a blank is what "LoggingLevel: info" stores; quotes and
    // backslashes in the level or the path must not change the document.
    const struct {
        std::string level;
        std::string file;
        std::string levelsKey;
    } cases[] = {
        {" info", "vexa.log", "  \" info\":\n"},
        {"in\"fo", "vexa.log", "  \"in\\\"fo\":\n"},
        {"info", "quote\"d.log", "  info:\n"},
        {"a\\b", "back\\slash.log", "  \"a\\\\b\":\n"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / c.file;
        const std::string yamlText = buildLoggingConfig(c.level, file.string());
        // A plain name stays a bare key, as "info" does even with a quote in the path; anything
        // else is double-quoted with quotes and backslashes escaped.
        EXPECT_NE(yamlText.find("levels:\n" + c.levelsKey), std::string::npos) << yamlText;
        std::istringstream yaml(yamlText);
        kvo::log::reset();
        // Each case must configure without throwing and write into exactly the file named in it.
        ASSERT_NO_THROW(kvo::log::configure(yaml)) << yamlText;
        kvo::log::emit("root", kvo::log::error, "written");
        kvo::log::reset();
        EXPECT_NE(readFile(file).find("written"), std::string::npos) << c.file;
    }
}
