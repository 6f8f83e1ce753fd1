// The state of a KVO_LOG call site, shared by log.cpp and logSites.cpp.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "kvo/log/log.hpp"
#include "kvo/log/siteBudget.hpp"

namespace kvo::log {

class Site {
public:
    // Guards the rest. A leaf: nothing is logged under it.
    std::mutex mutex;
    SiteLimits limits;
    SiteBudget budget{SiteLimits{}};
    // Of the last line written, for the sums.
    std::string logger = "root";
    int level = info;
    std::string start;
    // In the list of sites the sweep visits.
    bool queued = false;
};

namespace internal {

// The start of `text` that a sum repeats: at most kSumStartBytes, never
// ending inside a UTF-8 character.
std::string_view sumStart(std::string_view text);

// Writes the sum of every site still counting lines, due or not. Does not throw.
void writeAllSums();

}  // namespace internal

}  // namespace kvo::log
