/*
 * Rate-limits log lines at four levels: a site's own lines, each client, each host's keys, and a
 * process-wide ceiling, whose limits grow with running jobs. admit asks these budgets in turn, and
 * the refusing one holds the line so it is counted. charge bills a line's bytes, and take turns
 * held counts into sum lines, which must pass the ceiling too, and drops clients and hosts left
 * idle without jobs. changeJobs adjusts limits as jobs start and stop; reset emits every sum, then
 * rebuilds the budgets.
 */
#include "kvo/log/budgetTable.hpp"

#include <algorithm>
#include <utility>

#include "kvo/log/charge.hpp"
#include "kvo/log/log.hpp"
#include "kvo/log/sumText.hpp"

namespace kvo::log {

namespace {

// Where the sums of clients, hosts and the ceiling are written.
const char* const kSumLogger = "log";

// A key's name carries its host; a connection's name is its host.
bool isKeyName(std::string_view client) { return chargeHost(client).size() != client.size(); }

}  // namespace

// The burst is raised, never lowered, and kept so reset can rebuild with it. The returned index is
// what admit and charge take.
std::size_t BudgetTable::addSite(std::string where, double burstBytes) {
    BucketLimits limits = limits_.site;
    limits.burstBytes = std::max(limits.burstBytes, burstBytes);
    sites_.emplace_back(std::move(where), LineBudget(limits, limits_.sumEvery), limits.burstBytes);
    return sites_.size() - 1;
}

// Each job adds the job limits: with a base of 1000 bytes burst and 100 bytes/s, job limits of 500
// and 50, and 2 jobs, the result is 2000 and 200.
BucketLimits BudgetTable::withJobs(BucketLimits base, int jobs) const {
    return {base.burstBytes + jobs * limits_.job.burstBytes, base.bytesPerSecond + jobs * limits_.job.bytesPerSecond};
}

BudgetTable::ClientEntry& BudgetTable::clientEntry(std::string_view client) {
    auto found = clients_.find(client);
    if (found == clients_.end())
        found = clients_.emplace(std::string(client), ClientEntry{LineBudget(limits_.client, limits_.sumEvery)}).first;
    return found->second;
}

// A new host's share starts with rate 0; its rate is set only when the ceiling refuses.
BudgetTable::HostEntry& BudgetTable::hostEntry(std::string_view host) {
    auto found = hosts_.find(host);
    if (found == hosts_.end()) {
        found = hosts_
                    .emplace(std::string(host), HostEntry{LineBudget(limits_.host, limits_.sumEvery),
                                                          ByteBucket({limits_.shareBurstBytes, 0})})
                    .first;
    }
    return found->second;
}

// Counts are clamped at zero. An empty client changes the ceiling and a host entry, but no client
// entry.
void BudgetTable::changeJobs(std::string_view client, int change, Clock::time_point now) {
    jobs_ = std::max(0, jobs_ + change);
    ceiling_.setLimits(withJobs(limits_.ceiling, jobs_), now);
    HostEntry& host = hostEntry(chargeHost(client));
    host.jobs = std::max(0, host.jobs + change);
    host.keys.setLimits(withJobs(limits_.host, host.jobs), now);
    if (client.empty()) return;
    ClientEntry& entry = clientEntry(client);
    entry.jobs = std::max(0, entry.jobs + change);
    entry.budget.setLimits(withJobs(limits_.client, entry.jobs), now);
}

// A host refused by the ceiling may still pass on its share of the ceiling's rate: 10000 bytes/s
// over 4 hosts gives each 2500 bytes/s.
bool BudgetTable::ceilingAdmits(HostEntry& host, Clock::time_point now) {
    if (ceiling_.admit(now)) return true;
    // The share follows the ceiling's rate and the hosts writing now.
    const double share =
        ceiling_.limits().bytesPerSecond / static_cast<double>(std::max<std::size_t>(1, hosts_.size()));
    host.share.setLimits({limits_.shareBurstBytes, share}, now);
    return host.share.admit(now);
}

// Process lines, with an empty client, go through their site's budget, and a held site is queued
// once in pending_. Client lines go through the client's budget, then the host's key budget, and
// both kinds then pass the ceiling.
bool BudgetTable::admit(std::size_t site, std::string_view client, Clock::time_point now) {
    SiteEntry& entry = sites_[site];
    HostEntry& host = hostEntry(chargeHost(client));
    if (client.empty()) {
        if (!entry.budget.admit(now)) {
            entry.budget.hold({}, now);
            if (!std::exchange(entry.pending, true)) pending_.push_back(site);
            return false;
        }
    } else {
        LineBudget& budget = clientEntry(client).budget;
        if (!budget.admit(now)) {
            budget.hold(entry.where, now);
            return false;
        }
        // Only key-named clients draw on the host's key budget; a connection named by its host
        // alone does not.
        if (isKeyName(client) && !host.keys.admit(now)) {
            host.keys.hold(client, now);
            return false;
        }
    }
    if (!ceilingAdmits(host, now)) {
        ceiling_.hold(client, now);
        return false;
    }
    return true;
}

void BudgetTable::charge(std::size_t site, std::string_view client, std::size_t bytes, std::string_view logger,
                         int level, std::string_view start) {
    // Every line, client or process, is billed to the ceiling and to its host's share.
    ceiling_.charge(bytes, -limits_.ceiling.burstBytes);
    HostEntry& host = hostEntry(chargeHost(client));
    host.share.charge(bytes, -limits_.shareBurstBytes);
    if (!client.empty()) {
        clientEntry(client).budget.charge(bytes);
        if (isKeyName(client)) host.keys.charge(bytes);
        return;
    }
    // Only the process's own lines are repeated in a site's sum: a client's never are.
    SiteEntry& entry = sites_[site];
    entry.budget.charge(bytes);
    // The last line's logger, level and start are kept so the site's sum line can be written with
    // them.
    entry.logger = logger;
    entry.level = level;
    entry.start = start;
}

// A refused sum line is held under its owner with its count, so the lines it stood for are counted
// in the ceiling's sum.
void BudgetTable::passCeiling(std::vector<SumLine>& lines, SumLine line, std::string_view owner, std::uint64_t count,
                              Clock::time_point now, bool all) {
    if (all || ceiling_.admit(now)) {
        ceiling_.charge(line.text.size() + line.logger.size() + kLineFramingBytes, -limits_.ceiling.burstBytes);
        lines.push_back(std::move(line));
    } else {
        ceiling_.hold(owner, now, count);
    }
}

// Sites are visited only through pending_; clients and hosts are scanned in full. A host is erased
// only with no jobs, idle keys and a full share bucket.
std::vector<SumLine> BudgetTable::take(Clock::time_point now, bool all) {
    std::vector<SumLine> lines;
    std::vector<std::size_t> stillPending;
    for (std::size_t site : pending_) {
        SiteEntry& entry = sites_[site];
        if (auto sum = all ? entry.budget.takeAll(now) : entry.budget.takeDue(now)) {
            passCeiling(lines, {entry.logger, entry.level, siteSumText(entry.start, sum->total(), sum->span)}, {},
                        sum->total(), now, all);
        }
        // A site stays queued while its budget still holds lines.
        if (entry.budget.holding())
            stillPending.push_back(site);
        else
            entry.pending = false;
    }
    pending_ = std::move(stillPending);

    for (auto it = clients_.begin(); it != clients_.end();) {
        auto& [client, entry] = *it;
        if (auto sum = all ? entry.budget.takeAll(now) : entry.budget.takeDue(now))
            passCeiling(lines, {kSumLogger, warning, clientSumText(client, *sum)}, client, sum->total(), now, all);
        it = entry.jobs == 0 && entry.budget.idle(now) ? clients_.erase(it) : std::next(it);
    }

    for (auto it = hosts_.begin(); it != hosts_.end();) {
        auto& [host, entry] = *it;
        if (auto sum = all ? entry.keys.takeAll(now) : entry.keys.takeDue(now))
            passCeiling(lines, {kSumLogger, warning, hostSumText(host, *sum)}, host, sum->total(), now, all);
        const bool fresh = entry.jobs == 0 && entry.keys.idle(now) && entry.share.full(now);
        it = fresh ? hosts_.erase(it) : std::next(it);
    }

    // The ceiling's own sum is billed but never refused, so the count of dropped lines reaches the
    // log.
    if (auto sum = all ? ceiling_.takeAll(now) : ceiling_.takeDue(now)) {
        SumLine line{kSumLogger, warning, ceilingSumText(*sum)};
        ceiling_.charge(line.text.size() + line.logger.size() + kLineFramingBytes, -limits_.ceiling.burstBytes);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<SumLine> BudgetTable::takeDue(Clock::time_point now) { return take(now, false); }

std::vector<SumLine> BudgetTable::takeAll(Clock::time_point now) { return take(now, true); }

// Sums are emitted before the budgets are rebuilt. Clients and hosts with jobs keep their job
// counts; the others are dropped.
std::vector<SumLine> BudgetTable::reset(Clock::time_point now) {
    std::vector<SumLine> lines = takeAll(now);
    for (SiteEntry& entry : sites_) {
        BucketLimits limits = limits_.site;
        limits.burstBytes = entry.burstBytes;
        entry.budget = LineBudget(limits, limits_.sumEvery);
    }
    for (auto& [client, entry] : clients_)
        entry.budget = LineBudget(withJobs(limits_.client, entry.jobs), limits_.sumEvery);
    std::erase_if(clients_, [](const auto& entry) { return entry.second.jobs == 0; });
    for (auto& [host, entry] : hosts_) {
        entry.keys = LineBudget(withJobs(limits_.host, entry.jobs), limits_.sumEvery);
        entry.share = ByteBucket({limits_.shareBurstBytes, 0});
    }
    std::erase_if(hosts_, [](const auto& entry) { return entry.second.jobs == 0; });
    ceiling_ = LineBudget(withJobs(limits_.ceiling, jobs_), limits_.sumEvery);
    return lines;
}

}  // namespace kvo::log
