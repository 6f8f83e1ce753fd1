// Counting a log's lines of one call site: those written, and those its sums report.
#pragma once

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

namespace vexa::test {

struct LogTally {
    std::uint64_t written = 0;  // lines of their own
    std::uint64_t summed = 0;   // lines the sums ("... and N more like this") count
    std::uint64_t sums = 0;
    std::uint64_t all() const { return written + summed; }
};

// The lines of `log` that hold `piece`.
inline LogTally tallyLines(const std::string& log, const std::string& piece) {
    static const std::regex sum(R"(  \.\.\. and (\d+) more like this in the last \d+ s$)");
    LogTally tally;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(piece) == std::string::npos) continue;
        std::smatch found;
        if (std::regex_search(line, found, sum)) {
            tally.summed += std::stoull(found[1]);
            ++tally.sums;
        } else {
            ++tally.written;
        }
    }
    return tally;
}

}  // namespace vexa::test
