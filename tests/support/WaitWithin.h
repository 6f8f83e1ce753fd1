// A job's Wait run under a time limit, so a hang fails the test program instead of stalling it.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

#include "tests/support/HangGuard.h"

namespace vexa::test {

// Runs job.Wait on a thread of its own and returns its result. A Wait that
// has not returned after `limit` ends the test program with a line on
// standard error, since nothing could stop it.
template <class Job>
bool waitWithin(Job& job, std::chrono::seconds limit = kHangGuard) {
    return returnsWithin(
        "Wait",
        [&] {
            nlohmann::json result = nlohmann::json::object();
            return job.Wait(result);
        },
        limit);
}

}  // namespace vexa::test
