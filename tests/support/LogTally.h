// Counting a log's lines of one call site or client: those written, and those the sums report.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

inline std::string regexQuoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The lines held back for `client` (a charge name, "key 1a2b3c4d of peer
// 10.0.0.7" or "peer 10.0.0.7") that the sums report: each "N more at <site>"
// of "log budget: client <client>: ...", each "N more from <key>" of its
// host's "log budget: host <host>: ...", and its count in the ceiling's sums
// ("N more from <host> (N <key>, ...)", or "N more from <host>" for the
// host's own lines).
inline std::uint64_t heldFor(const std::string& log, const std::string& client) {
    static const std::regex atSite(R"((\d+) more at )");
    const auto join = client.rfind(" of ");
    const std::string host = join == std::string::npos ? client : client.substr(join + 4);
    const std::string who = join == std::string::npos ? client : client.substr(0, join);
    const std::string budget = "] log budget: client " + client + ": ";
    const std::regex fromHost("(\\d+) more from " + regexQuoted(who) + "(,| in the last)");
    const std::regex inCeiling("more from " + regexQuoted(host) + R"( \(([^)]*)\))");
    const std::regex countOf("(\\d+) " + regexQuoted(who) + "(,|$)");
    const std::regex hostOwn("(\\d+) more from " + regexQuoted(host) + "(,| in the last)");
    std::uint64_t held = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (const auto at = line.find(budget); at != std::string::npos) {
            const std::string rest = line.substr(at + budget.size());
            for (std::sregex_iterator it(rest.begin(), rest.end(), atSite), end; it != end; ++it)
                held += std::stoull((*it)[1]);
        } else if (line.find("] log budget: host " + host + ": ") != std::string::npos) {
            for (std::sregex_iterator it(line.begin(), line.end(), fromHost), end; it != end; ++it)
                held += std::stoull((*it)[1]);
        } else if (line.find("] log ceiling: ") != std::string::npos) {
            if (std::regex_search(line, found, inCeiling)) {
                const std::string detail = found[1];
                if (std::regex_search(detail, found, countOf)) held += std::stoull(found[1]);
            } else if (host == client && std::regex_search(line, found, hostOwn)) {
                held += std::stoull(found[1]);
            }
        }
    }
    return held;
}

// The lines of `client` held back at `site` ("transport.cpp:120") that its
// budget's sums report.
inline std::uint64_t heldAt(const std::string& log, const std::string& client, const std::string& site) {
    const std::regex atSite("(\\d+) more at " + regexQuoted(site) + "(,| in the last)");
    const std::string budget = "] log budget: client " + client + ": ";
    std::uint64_t held = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(budget) == std::string::npos) continue;
        std::smatch found;
        if (std::regex_search(line, found, atSite)) held += std::stoull(found[1]);
    }
    return held;
}

// The lines of `client` held back at the KVO_LOG statement of the source
// file `path` (under VEXA_SOURCE_DIR) that writes `piece`, whichever of the
// statement's lines the compiler names it by; 0 when no statement writes it.
inline std::uint64_t heldAtStatement(const std::string& log, const std::string& client, const std::string& path,
                                     const std::string& piece) {
    std::ifstream source(std::string(VEXA_SOURCE_DIR) + "/" + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(source, line);) lines.push_back(line);
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&piece](const std::string& line) { return line.find(piece) != std::string::npos; });
    if (at == lines.end()) return 0;
    auto first = at;
    while (first != lines.begin() && first->find("KVO_LOG") == std::string::npos) --first;
    auto last = at;
    while (std::next(last) != lines.end() && last->find(");") == std::string::npos) ++last;
    const std::string file = path.substr(path.find_last_of('/') + 1);
    std::uint64_t held = 0;
    for (auto line = first; line <= last; ++line)
        held += heldAt(log, client, file + ":" + std::to_string(line - lines.begin() + 1));
    return held;
}

}  // namespace vexa::test
