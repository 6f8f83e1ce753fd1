// Whom a log line is written for: the budget it is charged to.
#pragma once

#include <string>

namespace kvo::log {

// While it lives, the lines this thread writes are charged to `client`, a
// short printable name the caller chooses (it appears in the sums, so it must
// hold no secret). Scopes nest; the innermost counts. Lines written outside
// any scope are the process's own. Construct and destroy on the same thread;
// does not throw but for allocation failure.
class ChargeScope {
public:
    explicit ChargeScope(std::string client);
    ~ChargeScope();
    ChargeScope(const ChargeScope&) = delete;
    ChargeScope& operator=(const ChargeScope&) = delete;

private:
    std::string previous_;
};

// The client this thread's lines are charged to now; empty for the process's
// own. A thread that starts another hands this over, so the new thread's
// lines go to the same client. Any thread; does not throw.
const std::string& currentCharge() noexcept;

}  // namespace kvo::log
