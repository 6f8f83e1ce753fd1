// A job's Wait run under a time limit, so a hang fails the test program instead of stalling it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <nlohmann/json.hpp>

namespace vexa::test {

// Runs job.Wait on a thread of its own and returns its result. A Wait that
// has not returned after `limit` ends the test program with a line on
// standard error, since nothing could stop it.
template <class Job>
bool waitWithin(Job& job, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto waited = std::async(std::launch::async, [&] {
        nlohmann::json result = nlohmann::json::object();
        return job.Wait(result);
    });
    if (waited.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "Wait did not return within %lld s\n", static_cast<long long>(limit.count()));
        std::abort();
    }
    return waited.get();
}

}  // namespace vexa::test
