// The budgets of KVO_LOG lines, and the sweep that writes their sums.
#include "log/logSites.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kvo/log/budgetTable.hpp"
#include "kvo/log/charge.hpp"
#include "kvo/log/log.hpp"

namespace kvo::log {

namespace {

using Clock = BudgetTable::Clock;

// How often a log call looks for sums that are due.
constexpr Clock::duration kSweepEvery = std::chrono::seconds(1);

// Lock order: `sitesMutex` or `sweeping`, then `mutex`, a leaf: nothing is
// logged under it.
struct Registry {
    std::mutex sitesMutex;
    std::map<std::pair<std::string, int>, Site*> sites;
    std::mutex mutex;
    BudgetTable table{BudgetLimits{}};
    std::mutex sweeping;
    std::atomic<Clock::rep> nextSweep{0};
};

Registry& registry() {
    static Registry* instance = new Registry{};  // never destroyed: threads may log during exit
    return *instance;
}

void write(const std::vector<SumLine>& lines) {
    for (const SumLine& line : lines) internal::writeSum(line.logger, line.level, line.text);
}

// Writes the sums the table gives: those due, or all of them.
template <typename Take>
void sweep(Take take) {
    Registry& r = registry();
    std::vector<SumLine> lines;
    {
        std::lock_guard lock(r.mutex);
        lines = take(r.table, Clock::now());
    }
    write(lines);
}

void sweepAll() {
    try {
        std::lock_guard lock(registry().sweeping);
        sweep([](BudgetTable& table, Clock::time_point now) { return table.takeAll(now); });
    } catch (...) {
        // Nothing may escape an exit handler or a drain.
    }
}

// A sweep from a log call: only when one is due, and never waiting for
// another thread's.
void sweepIfDue(Clock::time_point now) {
    Registry& r = registry();
    if (now.time_since_epoch().count() < r.nextSweep.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(r.sweeping, std::try_to_lock);
    if (!lock) return;
    r.nextSweep.store((now + kSweepEvery).time_since_epoch().count(), std::memory_order_relaxed);
    sweep([](BudgetTable& table, Clock::time_point at) { return table.takeDue(at); });
}

// "file.cpp:12": the site as a client's sum names it.
std::string siteName(const char* file, int line) {
    const std::string_view path(file);
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)) + ":" + std::to_string(line);
}

}  // namespace

namespace internal {

std::string_view sumStart(std::string_view text) { return textStart(text, kSumStartBytes); }

void charge(const Site* site, const std::string& logger, int level, std::string_view start, std::size_t textBytes) {
    const std::size_t bytes = textBytes + logger.size() + kLineFramingBytes;
    Registry& r = registry();
    if (!site) {
        std::lock_guard lock(r.mutex);
        r.table.chargeCeiling(bytes);
        return;
    }
    const std::string& client = currentCharge();
    std::lock_guard lock(r.mutex);
    r.table.charge(site->id, client, bytes, logger, level, start);
}

void writeAllSums() { sweepAll(); }

}  // namespace internal

std::string_view textStart(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return text.substr(0, end);
}

Site* siteAt(const char* file, int line, int burstLines) {
    Registry& r = registry();
    std::lock_guard lock(r.sitesMutex);
    Site*& site = r.sites[{file, line}];
    if (!site) {
        static const bool sumsAtExit = std::atexit(sweepAll) == 0;
        (void)sumsAtExit;
        // Each line of a listed burst whole, however long.
        const double burstBytes = static_cast<double>(burstLines) * (kMaxTextBytes + kLineFramingBytes);
        std::lock_guard tableLock(r.mutex);
        site = new Site(r.table.addSite(siteName(file, line), burstBytes));  // never destroyed, as the registry
    }
    return site;
}

bool admit(Site& site) {
    const auto now = Clock::now();
    const std::string& client = currentCharge();
    bool written = false;
    Registry& r = registry();
    try {
        {
            std::lock_guard lock(r.mutex);
            written = r.table.admit(site.id, client, now);
        }
        sweepIfDue(now);
    } catch (...) {
        // A budget or a sum that cannot be allocated must not take the caller down.
    }
    return written;
}

RunningJobScope::RunningJobScope(std::string client) : client_(std::move(client)) {
    try {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.table.jobStarted(client_, Clock::now());
    } catch (...) {
        // A budget that cannot be allocated must not take the job down.
    }
}

RunningJobScope::~RunningJobScope() {
    try {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.table.jobEnded(client_, Clock::now());
    } catch (...) {
    }
}

void resetSiteBudgets() {
    try {
        std::lock_guard lock(registry().sweeping);
        sweep([](BudgetTable& table, Clock::time_point now) { return table.reset(now); });
    } catch (...) {
    }
}

void flushSuppressed() {
    try {
        std::lock_guard lock(registry().sweeping);
        sweep([](BudgetTable& table, Clock::time_point now) { return table.takeDue(now); });
    } catch (...) {
    }
}

}  // namespace kvo::log
