// The call sites of KVO_LOG and their budgets, shared by log.cpp and logSites.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kvo/log/log.hpp"

namespace kvo::log {

// A call site's number in the budget table. Never destroyed.
class Site {
public:
    explicit Site(std::size_t id) : id(id) {}
    const std::size_t id;
};

namespace internal {

// The start of `text` that a sum repeats: at most kSumStartBytes, never
// ending inside a UTF-8 character.
std::string_view sumStart(std::string_view text);

// A line about to be written, of `textBytes` as it goes out, is charged to
// the budgets (`site` null: a line with no budget, charged to the ceiling
// only); `start` is what a site's sum repeats. Any thread; throws only on
// allocation failure.
void charge(const Site* site, const std::string& logger, int level, std::string_view start, std::size_t textBytes);

// Writes a line the budgets made (a sum): they charged it already. Any
// thread; does not throw.
void writeSum(const std::string& logger, int level, std::string_view text);

// Writes the sum of every budget still counting lines, due or not. Does not throw.
void writeAllSums();

}  // namespace internal

}  // namespace kvo::log
