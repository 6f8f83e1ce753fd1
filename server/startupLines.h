// Start-up lines written before the log file opens, kept to be written into it once it does.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/log/log.hpp"

// One line as the log wrote it: its level and its escaped text.
struct StartupLine {
    int level;
    std::string text;
    bool operator==(const StartupLine&) const = default;
};

// The lines of the configuration's loading, which reach standard error only
// (the log file is configured from what they report), kept so that the log
// file can hold them too. Bounded: beyond kMostLines they are only counted.
// One owner; not thread-safe (start-up is single-threaded).
class StartupLines {
public:
    // Room for every line the loader's log sites write whole at start.
    static constexpr std::size_t kMostLines = 512;

    // Keeps `text` at `level` as the log writes it: control characters
    // escaped, a text longer than a log line cut to its start with the count
    // of bytes cut, so that writing it again changes nothing. Returns `text`,
    // for the line that writes it now. Does not throw but for allocation.
    std::string_view keep(int level, std::string_view text);

    const std::vector<StartupLine>& lines() const { return lines_; }
    // Lines not kept for want of room.
    std::size_t notKept() const { return notKept_; }

private:
    std::vector<StartupLine> lines_;
    std::size_t notKept_ = 0;
};

// KVO_LOG_BURST for a line also kept in `lines` (a StartupLines): kept only
// when the log lets it through, so the log file gets what standard error got.
#define VEXA_LOG_KEPT(lines, logger, level, burst, expr) \
    KVO_LOG_BURST(logger, level, burst, (lines).keep((level), (std::ostringstream{} << expr).str()))
