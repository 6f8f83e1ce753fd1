// The budgets of KVO_LOG call sites and the sweep that sums them up.
#include "log/logSites.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kvo/log/log.hpp"

namespace kvo::log {

namespace {

using Clock = SiteBudget::Clock;

// How often a log call looks for sites whose sums are due.
constexpr Clock::duration kSweepEvery = std::chrono::seconds(1);

// Lock order: `sweeping`, then a site's mutex, then `pendingMutex`; `sitesMutex` alone.
struct Registry {
    std::mutex sitesMutex;
    std::map<std::pair<std::string, int>, Site*> sites;
    // Sites holding counted lines, each once (Site::queued).
    std::mutex pendingMutex;
    std::vector<Site*> pending;
    std::atomic<std::size_t> pendingCount{0};
    std::mutex sweeping;
    std::atomic<Clock::rep> nextSweep{0};
};

Registry& registry() {
    static Registry* instance = new Registry{};  // never destroyed: threads may log during exit
    return *instance;
}

struct SumLine {
    std::string logger;
    int level;
    std::string start;
    SiteBudget::Sum sum;
};

void write(const SumLine& line) {
    // Whole seconds, rounded up: a sum never claims to cover no time.
    const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(line.sum.span).count());
    emit(line.logger, line.level,
         line.start + "  ... and " + std::to_string(line.sum.count) + " more like this in the last " +
             std::to_string(seconds) + " s");
}

// Under the site's mutex.
SumLine sumOf(const Site& site, SiteBudget::Sum sum) { return {site.logger, site.level, site.start, sum}; }

// Writes the sums of the pending sites: those due, or all of them. The
// caller holds `sweeping`.
void sweep(Clock::time_point now, bool all) {
    Registry& r = registry();
    std::vector<Site*> taken;
    {
        std::lock_guard lock(r.pendingMutex);
        taken.swap(r.pending);
    }
    std::vector<SumLine> sums;
    std::vector<Site*> kept;
    for (Site* site : taken) {
        std::lock_guard lock(site->mutex);
        if (auto sum = all ? site->budget.takeAll(now) : site->budget.takeDue(now)) sums.push_back(sumOf(*site, *sum));
        if (site->budget.holding())
            kept.push_back(site);
        else
            site->queued = false;
    }
    {
        std::lock_guard lock(r.pendingMutex);
        r.pending.insert(r.pending.end(), kept.begin(), kept.end());
        r.pendingCount.store(r.pending.size(), std::memory_order_relaxed);
    }
    for (const SumLine& line : sums) write(line);
}

void sweepAll() {
    try {
        std::lock_guard lock(registry().sweeping);
        sweep(Clock::now(), true);
    } catch (...) {
        // Nothing may escape an exit handler or a drain.
    }
}

// A sweep from a log call: only when one is due, and never waiting for
// another thread's.
void sweepIfDue(Clock::time_point now) {
    Registry& r = registry();
    if (r.pendingCount.load(std::memory_order_relaxed) == 0) return;
    if (now.time_since_epoch().count() < r.nextSweep.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(r.sweeping, std::try_to_lock);
    if (!lock) return;
    r.nextSweep.store((now + kSweepEvery).time_since_epoch().count(), std::memory_order_relaxed);
    sweep(now, false);
}

}  // namespace

namespace internal {

std::string_view sumStart(std::string_view text) { return textStart(text, kSumStartBytes); }

void writeAllSums() { sweepAll(); }

}  // namespace internal

std::string_view textStart(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return text.substr(0, end);
}

Site* siteAt(const char* file, int line, int burst) {
    Registry& r = registry();
    std::lock_guard lock(r.sitesMutex);
    Site*& site = r.sites[{file, line}];
    if (!site) {
        static const bool sumsAtExit = std::atexit(sweepAll) == 0;
        (void)sumsAtExit;
        site = new Site{};  // never destroyed, as the registry
        site->limits.burst = burst;
        site->budget = SiteBudget{site->limits};
    }
    return site;
}

bool admit(Site& site) {
    const auto now = Clock::now();
    bool written = false;
    std::optional<SumLine> due;
    {
        std::lock_guard lock(site.mutex);
        written = site.budget.admit(now);
        if (!written && !site.queued) {
            site.queued = true;
            Registry& r = registry();
            std::lock_guard pendingLock(r.pendingMutex);
            r.pending.push_back(&site);
            r.pendingCount.store(r.pending.size(), std::memory_order_relaxed);
        }
        if (auto sum = site.budget.takeDue(now)) due = sumOf(site, *sum);
    }
    try {
        if (due) write(*due);
        sweepIfDue(now);
    } catch (...) {
        // A sum that cannot be written must not take the caller down.
    }
    return written;
}

void resetSiteBudgets() {
    try {
        Registry& r = registry();
        std::vector<Site*> sites;
        {
            std::lock_guard lock(r.sitesMutex);
            for (const auto& entry : r.sites) sites.push_back(entry.second);
        }
        const auto now = Clock::now();
        std::vector<SumLine> sums;
        for (Site* site : sites) {
            std::lock_guard lock(site->mutex);
            if (auto sum = site->budget.takeAll(now)) sums.push_back(sumOf(*site, *sum));
            site->budget = SiteBudget{site->limits};
        }
        for (const SumLine& line : sums) write(line);
    } catch (...) {
    }
}

void flushSuppressed() {
    try {
        std::lock_guard lock(registry().sweeping);
        sweep(Clock::now(), false);
    } catch (...) {
    }
}

}  // namespace kvo::log
