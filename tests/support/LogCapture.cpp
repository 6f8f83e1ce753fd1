// Capturing the log lines of a test in a temporary file.
#include "tests/support/LogCapture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kvo/log/log.hpp"

namespace vexa::test {

namespace {

// mkstemp replaces the six X's in place in `pattern`'s buffer and creates the file, so the name
// returned is one that already exists; the descriptor is closed because the logger's file sink
// opens the path itself.
std::string makeTempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexa_log_XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed for " + pattern);
    ::close(fd);
    return pattern;
}

// The sink writes "[time] [logger] [level] [thread] text".
LogCapture::Line parse(const std::string& line) {
    // Takes the four bracketed fields in order, each search starting after the previous "] ". For
    // "[t] [vexa] [info] [42] hello", fields[2] is "info" and the text is "hello".
    std::string fields[4];
    std::size_t pos = 0;
    for (auto& field : fields) {
        const std::size_t open = line.find('[', pos);
        const std::size_t close = open == std::string::npos ? open : line.find("] ", open);
        // A missing '[' makes `close` npos too, so a line short of any field comes back whole,
        // with an empty level.
        if (close == std::string::npos) return {"", line};
        field = line.substr(open + 1, close - open - 1);
        pos = close + 2;
    }
    return {fields[2], line.substr(pos)};
}

}  // namespace

// Each capture, and each case after a clear, sees its lines as the first
// ones of their sites: what earlier cases logged does not use up their budgets.
LogCapture::LogCapture() : previousLevel_(kvo::log::getLevel()), path_(makeTempFile()) {
    // Budgets are reset before the sink is configured, so no line of this capture is held back by
    // what earlier cases logged.
    kvo::log::resetSiteBudgets();
    // A single file sink at the capture's path, flushing at the detail level, which is also the
    // level set below.
    std::istringstream yaml("sinks:\n- type: file\n  path: \"" + path_ + "\"\nflush: \"detail\"\n");
    // Drops the sinks configured so far before this one is added.
    kvo::log::reset();
    kvo::log::configure(yaml);
    kvo::log::setLevel(kvo::log::detail);
}

LogCapture::~LogCapture() {
    // The capture's sink is dropped before its file is removed, and the level saved on
    // construction is restored.
    kvo::log::reset();
    kvo::log::setLevel(previousLevel_);
    std::remove(path_.c_str());
}

std::string LogCapture::text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool LogCapture::contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::vector<Line> out;
    std::ifstream in(path_);
    // Each call rereads the whole file, so lines logged since the last call show up. Every query
    // below goes through it.
    for (std::string line; std::getline(in, line);) out.push_back(parse(line));
    return out;
}

bool LogCapture::has(const std::string& level, const std::string& text) const {
    for (const auto& line : lines())
        if (line.level == level && line.text == text) return true;
    return false;
}

std::size_t LogCapture::countContaining(const std::string& piece) const {
    std::size_t n = 0;
    for (const auto& line : lines())
        if (line.text.find(piece) != std::string::npos) ++n;
    return n;
}

bool LogCapture::hasLineEndingWith(const std::string& tail) const {
    for (const auto& line : lines())
        if (line.text.ends_with(tail)) return true;
    return false;
}

void LogCapture::clear() const {
    kvo::log::resetSiteBudgets();
    // Opening with trunc empties the file in place, without removing it.
    std::ofstream(path_, std::ios::trunc).close();
}

}  // namespace vexa::test
