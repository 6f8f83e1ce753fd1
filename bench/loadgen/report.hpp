// The load generator's two output lines: one for people, one for scripts.
#pragma once

#include <string>

#include "bench/loadgen/LoadOptions.hpp"
#include "bench/loadgen/runLoad.hpp"

namespace vexa::load {

// "vexaLoad ping: 8 connections (+0 idle), 10.0 s, 8 threads: 35012 round trips, 3501.2/s, 0 errors". Pure.
std::string humanLine(const LoadOptions& options, const LoadReport& report);
// One compact JSON object: kind, connections, idle, seconds, threads,
// roundTrips, rate, errors, interval, intervals, clientCpu, and with a server
// pid rssBeforeIdleKiB and rssAfterIdleKiB (null when unreadable). Pure.
std::string jsonLine(const LoadOptions& options, const LoadReport& report);

}  // namespace vexa::load
