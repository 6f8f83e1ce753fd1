// Whom a log line is written for: the budget it is charged to.
#pragma once

#include <string>
#include <string_view>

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

// How a client's name says where it came from: "<who> of <host>".
inline constexpr std::string_view kChargeHostJoin = " of ";

// The host a client's name belongs to: what follows its last " of " (a key's
// name, "key 1a2b3c4d of peer 10.0.0.7", belongs to "peer 10.0.0.7"), else the
// name itself. All the names of one host share its budget, so a fresh name
// buys the host nothing. Any thread; does not throw.
std::string_view chargeHost(std::string_view client) noexcept;

// While it lives, `client` has one more job running: its budget, its host's
// and the ceiling each grow by a job's allowance (BudgetLimits::job), since
// the worker count already bounds the lines of work the server runs. For the
// worker that runs a job; any thread; does not throw.
class RunningJobScope {
public:
    explicit RunningJobScope(std::string client);
    ~RunningJobScope();
    RunningJobScope(const RunningJobScope&) = delete;
    RunningJobScope& operator=(const RunningJobScope&) = delete;

private:
    std::string client_;
};

}  // namespace kvo::log
