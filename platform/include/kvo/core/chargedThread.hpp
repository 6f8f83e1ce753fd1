// Threads that write their log lines for whomever the thread starting them wrote for.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "kvo/log/charge.hpp"

namespace kvo {

// Starts a thread running `body` whose log lines are charged as the calling
// thread's are now (kvo::log::currentCharge()), so work a request hands to a
// thread of its own stays on that client's budget. The name is moved into
// the new thread, which allocates nothing for it. Throws std::system_error
// when no thread can start, std::bad_alloc; any thread. `body` must not
// throw: nothing catches on the new thread.
template <class Body>
std::thread chargedThread(Body body) {
    return std::thread([body = std::move(body), charge = log::currentCharge()]() mutable {
        const log::ChargeScope charged(std::move(charge));
        body();
    });
}

}  // namespace kvo
