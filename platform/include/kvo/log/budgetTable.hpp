// Who may write a log line now: the budgets of clients, of their hosts, of the
// process's own call sites and of the whole process, apart from any clock or lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvo/log/byteBucket.hpp"
#include "kvo/log/lineBudget.hpp"
#include "kvo/log/log.hpp"

namespace kvo::log {

// The figures of the log budgets; docs/decisions.md ("A log budget per
// client") gives how they were sized. A line costs its text, its logger's
// name and kLineFramingBytes (kvo/log/log.hpp).
struct BudgetLimits {
    // A client's lines that cost it nothing to cause (requests, refusals,
    // pings, queries, a connection's own lines): a request a second of mixed
    // kinds writes about 2.3 KB/s. A flooding client writes 7 KiB/s and a sum
    // every 5 s after its burst.
    BucketLimits client{256 * 1024, 7 * 1024};
    // All the keys of one host together: a fresh key buys the host nothing.
    // Twenty clients at a request a second from one address write about
    // 46 KB/s. A host's connections have a client budget of their own.
    BucketLimits host{1024 * 1024, 64 * 1024};
    // What each running job adds to its client's, its host's and the
    // ceiling's limits, earned only while it runs, so the worker count bounds
    // it. The heaviest job measured (800 tracks, 15,000 frames) wrote 405 KB
    // in 35 s, 11.6 KB/s; one key on four workers wanted 10.3 KB/s in all.
    BucketLimits job{4 * 1024 * 1024, 64 * 1024};
    // A call site of the process's own (no client in scope): start-up, the
    // configuration echo and a tool's report pass whole in the burst; a site
    // flooding on its own (a damaged stream's decoder) goes on at the rate.
    BucketLimits site{16 * 1024, 128};
    // The whole process, every line, besides its jobs' allowance: 2.5 times
    // what 20 clients at a request a second write, so only many hosts
    // flooding at once meet it. It is shared fairly between hosts: once it
    // is spent, a host still writes while it keeps under an equal share of
    // the rate, with this much ahead.
    BucketLimits ceiling{2 * 1024 * 1024, 128 * 1024};
    double shareBurstBytes = 64 * 1024;
    // A budget holding lines sums them up this long after the first one.
    std::chrono::steady_clock::duration sumEvery = std::chrono::seconds(5);
};

// A line that sums up held-back lines, to be written at `level` under `logger`.
struct SumLine {
    std::string logger;
    int level = 0;
    std::string text;
    bool operator==(const SumLine&) const = default;
};

// A line written for a client (its charge name, not empty) is charged to
// that client's budget and, for a key's name ("<key> of <host>",
// chargeHost), to its host's budget of keys; a line of the process's own to
// its call site's. Every line is charged to the ceiling as well. Lines past a
// budget are counted: a client's by call site, a host's by client, a site's
// as one number, the ceiling's by client (its sum groups them by host). A
// budget is dropped once it is as a fresh one and runs no job, so the table
// holds only clients that wrote lately. The time is passed in and never goes
// back. One owner at a time; no locks. Nothing here logs.
class BudgetTable {
public:
    using Clock = std::chrono::steady_clock;

    explicit BudgetTable(BudgetLimits limits = {}) : limits_(limits), ceiling_(limits.ceiling, limits.sumEvery) {}

    // Adds a call site; `where` ("file.cpp:12") names it in its clients'
    // sums. A site whose burst is larger than the default's (a list logged
    // item by item) names it in `burstBytes`. Returns the site's number.
    std::size_t addSite(std::string where, double burstBytes = 0);

    // True when a line of `site`, written for `client` (empty: the process's
    // own), may be formatted and written at `now`; false when it was counted.
    bool admit(std::size_t site, std::string_view client, Clock::time_point now);

    // A line admitted and written, of `bytes` in all. For the process's own
    // lines the site keeps `logger`, `level` and the start of the text
    // (`start`) for its sums; a client's text is never kept.
    void charge(std::size_t site, std::string_view client, std::size_t bytes, std::string_view logger, int level,
                std::string_view start);

    // A line written with no budget of its own (a tool's report). The sums
    // are charged as they are taken.
    void chargeCeiling(std::size_t bytes) { ceiling_.charge(bytes, -limits_.ceiling.burstBytes); }

    // A job of `client` started or ended at `now`: its allowance (limits.job)
    // is added to, or taken from, the client's, its host's and the ceiling's limits.
    void jobStarted(std::string_view client, Clock::time_point now) { changeJobs(client, 1, now); }
    void jobEnded(std::string_view client, Clock::time_point now) { changeJobs(client, -1, now); }

    // The sums that are due at `now`, and drops the budgets that are as
    // fresh ones. A client's or a site's sum that the ceiling has no room for
    // is added to the ceiling's counts instead.
    std::vector<SumLine> takeDue(Clock::time_point now);

    // Every sum, due or not; the log is being drained.
    std::vector<SumLine> takeAll(Clock::time_point now);

    // takeAll, then every budget as a fresh one (the sites stay; running jobs
    // keep their allowance).
    std::vector<SumLine> reset(Clock::time_point now);

    // The clients and the hosts whose budgets are kept.
    std::size_t clients() const { return clients_.size(); }
    std::size_t hosts() const { return hosts_.size(); }

private:
    struct SiteEntry {
        SiteEntry(std::string where, LineBudget budget, double burstBytes)
            : where(std::move(where)), budget(std::move(budget)), burstBytes(burstBytes) {}
        std::string where;
        LineBudget budget;
        double burstBytes;
        // Of its last line, for its sums.
        std::string logger = "root";
        int level = 2;  // info
        std::string start;
        bool pending = false;  // in pending_
    };
    struct ClientEntry {
        LineBudget budget;
        int jobs = 0;
    };
    struct HostEntry {
        LineBudget keys;   // its keys' lines together
        ByteBucket share;  // its use of the ceiling against an equal share
        int jobs = 0;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    template <typename Entry>
    using Names = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;

    std::vector<SumLine> take(Clock::time_point now, bool all);
    ClientEntry& clientEntry(std::string_view client);
    HostEntry& hostEntry(std::string_view host);
    BucketLimits withJobs(BucketLimits base, int jobs) const;
    void changeJobs(std::string_view client, int change, Clock::time_point now);
    // The ceiling has room, or the host keeps under its equal share of it.
    bool ceilingAdmits(HostEntry& host, Clock::time_point now);
    // Due sums go out while the ceiling has room; otherwise into its counts.
    void passCeiling(std::vector<SumLine>& lines, SumLine line, std::string_view owner, std::uint64_t count,
                     Clock::time_point now, bool all);

    BudgetLimits limits_;
    std::deque<SiteEntry> sites_;
    std::vector<std::size_t> pending_;  // sites holding counts, each once
    Names<ClientEntry> clients_;
    Names<HostEntry> hosts_;
    LineBudget ceiling_;
    int jobs_ = 0;
};

}  // namespace kvo::log
