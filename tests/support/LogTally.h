// Counting a log's lines of one call site or client: those written, and those the sums report.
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

// The lines held back for `client` (a charge name) that the budget's and the
// ceiling's sums report: each "N more at <site>" of "log budget: client
// <client>: ..." and each "N more from client <client>".
inline std::uint64_t heldFor(const std::string& log, const std::string& client) {
    static const std::regex atSite(R"((\d+) more at )");
    const std::string budget = "] log budget: client " + client + ": ";
    const std::regex fromClient("(\\d+) more from client " +
                                std::regex_replace(client, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                "(,| in the last)");
    std::uint64_t held = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(budget);
        if (at != std::string::npos) {
            const std::string rest = line.substr(at + budget.size());
            for (std::sregex_iterator it(rest.begin(), rest.end(), atSite), end; it != end; ++it)
                held += std::stoull((*it)[1]);
        }
        for (std::sregex_iterator it(line.begin(), line.end(), fromClient), end; it != end; ++it)
            held += std::stoull((*it)[1]);
    }
    return held;
}

}  // namespace vexa::test
