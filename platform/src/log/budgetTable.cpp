#include "kvo/log/budgetTable.hpp"

#include <algorithm>
#include <utility>

#include "kvo/log/log.hpp"
#include "kvo/log/sumText.hpp"

namespace kvo::log {

namespace {

// Where the sums of clients and of the ceiling are written.
const char* const kSumLogger = "log";

}  // namespace

std::size_t BudgetTable::addSite(std::string where, double burstBytes) {
    BucketLimits limits = limits_.site;
    limits.burstBytes = std::max(limits.burstBytes, burstBytes);
    sites_.emplace_back(std::move(where), LineBudget(limits, limits_.sumEvery), limits.burstBytes);
    return sites_.size() - 1;
}

LineBudget& BudgetTable::clientBudget(std::string_view client) {
    auto found = clients_.find(client);
    if (found == clients_.end())
        found = clients_.emplace(std::string(client), LineBudget(limits_.client, limits_.sumEvery)).first;
    return found->second;
}

bool BudgetTable::admit(std::size_t site, std::string_view client, Clock::time_point now) {
    SiteEntry& entry = sites_[site];
    if (client.empty()) {
        if (!entry.budget.admit(now)) {
            entry.budget.hold({}, now);
            if (!std::exchange(entry.pending, true)) pending_.push_back(site);
            return false;
        }
    } else {
        LineBudget& budget = clientBudget(client);
        if (!budget.admit(now)) {
            budget.hold(entry.where, now);
            return false;
        }
    }
    if (!ceiling_.admit(now)) {
        ceiling_.hold(client, now);
        return false;
    }
    return true;
}

void BudgetTable::charge(std::size_t site, std::string_view client, std::size_t bytes, std::string_view logger,
                         int level, std::string_view start) {
    ceiling_.charge(bytes);
    if (!client.empty()) {
        clientBudget(client).charge(bytes);
        return;
    }
    // Only the process's own lines are repeated in a site's sum: a client's never are.
    SiteEntry& entry = sites_[site];
    entry.budget.charge(bytes);
    entry.logger = logger;
    entry.level = level;
    entry.start = start;
}

void BudgetTable::passCeiling(std::vector<SumLine>& lines, SumLine line, std::string_view owner, std::uint64_t count,
                              Clock::time_point now, bool all) {
    if (all || ceiling_.admit(now)) {
        ceiling_.charge(line.text.size() + line.logger.size() + kLineFramingBytes);
        lines.push_back(std::move(line));
    } else {
        ceiling_.hold(owner, now, count);
    }
}

std::vector<SumLine> BudgetTable::take(Clock::time_point now, bool all) {
    std::vector<SumLine> lines;
    std::vector<std::size_t> stillPending;
    for (std::size_t site : pending_) {
        SiteEntry& entry = sites_[site];
        if (auto sum = all ? entry.budget.takeAll(now) : entry.budget.takeDue(now)) {
            passCeiling(lines, {entry.logger, entry.level, siteSumText(entry.start, sum->total(), sum->span)}, {},
                        sum->total(), now, all);
        }
        if (entry.budget.holding())
            stillPending.push_back(site);
        else
            entry.pending = false;
    }
    pending_ = std::move(stillPending);

    for (auto it = clients_.begin(); it != clients_.end();) {
        auto& [client, budget] = *it;
        if (auto sum = all ? budget.takeAll(now) : budget.takeDue(now))
            passCeiling(lines, {kSumLogger, warning, clientSumText(client, *sum)}, client, sum->total(), now, all);
        it = budget.idle(now) ? clients_.erase(it) : std::next(it);
    }

    if (auto sum = all ? ceiling_.takeAll(now) : ceiling_.takeDue(now)) {
        SumLine line{kSumLogger, warning, ceilingSumText(*sum)};
        ceiling_.charge(line.text.size() + line.logger.size() + kLineFramingBytes);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<SumLine> BudgetTable::takeDue(Clock::time_point now) { return take(now, false); }

std::vector<SumLine> BudgetTable::takeAll(Clock::time_point now) { return take(now, true); }

std::vector<SumLine> BudgetTable::reset(Clock::time_point now) {
    std::vector<SumLine> lines = takeAll(now);
    for (SiteEntry& entry : sites_) {
        BucketLimits limits = limits_.site;
        limits.burstBytes = entry.burstBytes;
        entry.budget = LineBudget(limits, limits_.sumEvery);
    }
    clients_.clear();
    ceiling_ = LineBudget(limits_.ceiling, limits_.sumEvery);
    return lines;
}

}  // namespace kvo::log
