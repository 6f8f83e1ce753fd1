// The text of the lines that sum up what a log budget held back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kvo/log/lineBudget.hpp"

namespace kvo::log {

// The most names one sum lists; the rest are added up as "N more at K other sites".
inline constexpr std::size_t kSumListed = 8;

// "<start>  ... and N more like this in the last S s": a call site of the
// process's own, repeating the start of its last line. Does not throw but
// for allocation failure; as the others below.
std::string siteSumText(std::string_view start, std::uint64_t count, std::chrono::steady_clock::duration span);

// "log budget: client <client>: 120 more at a.cpp:137, 14 more at b.cpp:20 in
// the last 5 s": a client's lines by call site (the names in `sum`). It
// quotes no line, so no client's text shows in another's sum.
std::string clientSumText(std::string_view client, const HeldSum& sum);

// "log budget: host peer 10.0.0.7: 120 more from key 1a2b3c4d, 14 more from
// key 99aa01bc in the last 5 s": the lines of a host's keys that its budget
// held back, by key (the names in `sum`, shown without their host).
std::string hostSumText(std::string_view host, const HeldSum& sum);

// "log ceiling: 5400 more from peer 10.0.0.7 (5000 key 1a2b3c4d, 400 key
// 99aa01bc), 300 more from server in the last 5 s": the lines the ceiling
// held back by host, the largest first, each with its largest clients (the
// names in `sum`, chargeHost; the empty name is the process's own lines).
std::string ceilingSumText(const HeldSum& sum);

}  // namespace kvo::log
