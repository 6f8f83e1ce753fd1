// How long a test waits for what must come, and work run under that limit.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace vexa::test {

// How long a test waits for a reply, an event or a return before it calls it
// lost: far above what the slowest or busiest machine takes (sanitizers
// included), so that only a hang reaches it. Tests wait for the thing
// itself, never for this long.
inline constexpr std::chrono::seconds kHangGuard{120};

// Runs `work` on a thread of its own and returns its result. Work that has
// not returned after `limit` ends the test program with a line on standard
// error naming `what`, since nothing could stop it.
template <class Work>
auto returnsWithin(const char* what, Work&& work, std::chrono::seconds limit = kHangGuard) {
    auto done = std::async(std::launch::async, std::forward<Work>(work));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
        std::abort();
    }
    return done.get();
}

}  // namespace vexa::test
