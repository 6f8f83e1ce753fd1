// The logging layer: level names, a file sink from a YAML document, escaping.
#include <algorithm>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "kvo/log/log.hpp"
#include "tests/support/LogFileTest.h"

namespace fs = std::filesystem;

TEST(LogLevels, NamesMapOntoLevelsAndUnknownNamesLeaveTheLevel) {
    const struct {
        const char* name;
        int level;
        bool known;
    } cases[] = {
        {"detail", 1, true}, {"debug", 1, true}, {"info", 2, true},     {"INFO", 2, true},   {"warning", 3, true},
        {"warn", 3, true},   {"error", 4, true}, {"verbose", 2, false}, {" info", 2, false}, {"", 2, false},
    };
    for (const auto& c : cases) {
        int level = kvo::log::info;
        EXPECT_EQ(kvo::log::toLevel(c.name, level), c.known) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
    }
}

TEST_F(LogFileTest, ControlCharactersCannotForgeLines) {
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

TEST_F(LogFileTest, UnusableDocumentsThrowPlatformExceptions) {
    for (const std::string& doc :
         {std::string("sinks:\n- type: carrier-pigeon\n"),
          std::string("sinks:\n- type: file\n  path: \"/proc/none/x.log\"\n"), std::string("sinks: [unclosed\n")}) {
        std::istringstream yaml(doc);
        EXPECT_THROW(kvo::log::configure(yaml), kvo::Exception) << doc;
    }
}
