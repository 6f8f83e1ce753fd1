// A whole load run: idle connections, set-up, the timed run on the client threads, the sums.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/loadgen/LoadOptions.hpp"

namespace vexa::load {

struct LoadReport {
    int threads = 0;
    std::uint64_t roundTrips = 0;
    std::uint64_t errors = 0;
    double rate = 0;                    // round trips per second over the whole run
    std::vector<double> intervalRates;  // round trips per second in each interval
    double clientCpu = 0;               // cores this process kept busy during the run
    std::optional<long> rssBeforeIdleKiB;
    std::optional<long> rssAfterIdleKiB;
    std::vector<std::string> problems;  // the first few errors
};

// Opens the idle connections, sets each active one up (its first exchange),
// runs the timed requests on options.threads client threads and adds up
// their counts; a wrong or missing answer, or an idle connection the peer
// closed or spoke on, is an error in the report. Throws std::runtime_error or
// std::system_error when a connection cannot be opened or set up. Main thread.
LoadReport runLoad(const LoadOptions& options);

}  // namespace vexa::load
