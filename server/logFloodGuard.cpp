// Log lines a client can make the server write at will, kept to a few per source.
#include "server/logFloodGuard.h"

#include <sstream>
#include <thread>
#include <vector>

#include "server/messaging/UVClientHandler.h"

static const char* const kLogger = "root";

// `now` is injectable. Each public call reads it once, so one call judges every budget at a single
// time.
LogFloodGuard::LogFloodGuard(Limits limits, std::function<Clock::time_point()> now)
    : limits(limits), now(std::move(now)) {}

// Runs with no other users, so no lock is taken. Every held count is logged, due or not.
LogFloodGuard::~LogFloodGuard() {
    std::vector<Sum> sums;
    const auto at = now();
    for (auto& [key, entry] : entries) {
        if (auto held = entry.budget.takeAll(at)) sums.push_back({key.second, key.first, *held});
    }
    log(sums);
}

bool LogFloodGuard::admit(const FloodLineKind& kind, const std::string& source) {
    // Events at a disabled level return before the lock is taken, so they neither create budgets
    // nor count.
    if (!kvo::log::enabled(kind.level)) return false;
    std::vector<Sum> sums;
    bool ownLine = false;
    {
        std::lock_guard lock(mutex);
        const auto at = now();
        auto found = entries.find({source, &kind});
        if (found == entries.end()) {
            // Room is made by the budget used longest ago; what it held is logged.
            if (entries.size() >= limits.sources && !leastRecent.empty()) {
                const auto oldest = leastRecent.front();
                if (auto held = oldest->second.budget.takeAll(at)) {
                    sums.push_back({oldest->first.second, oldest->first.first, *held});
                }
                erase(oldest);
            }
            found = entries
                        .emplace(Key{source, &kind},
                                 Entry{SourceLogBudget(limits.firstLines, limits.refillEvery, limits.summaryEvery), {}})
                        .first;
            // The stored list iterator lets a later hit move this entry in constant time.
            found->second.use = leastRecent.insert(leastRecent.end(), found);
        } else {
            // splice relinks the node without invalidating the iterator kept in the entry.
            leastRecent.splice(leastRecent.end(), leastRecent, found->second.use);
        }
        const SourceLogBudget::Verdict verdict = found->second.budget.admit(at);
        if (verdict.due) sums.push_back({&kind, source, *verdict.due});
        ownLine = verdict.ownLine;
    }
    log(sums);
    return ownLine;
}

void LogFloodGuard::sweep() {
    std::vector<Sum> sums;
    {
        std::lock_guard lock(mutex);
        const auto at = now();
        for (auto it = entries.begin(); it != entries.end();) {
            // `next` is taken before erase, which invalidates `it`. takeDue runs first so that a
            // forgettable entry has nothing left to log.
            const auto next = std::next(it);
            if (auto held = it->second.budget.takeDue(at)) sums.push_back({it->first.second, it->first.first, *held});
            if (it->second.budget.forgettable(at)) erase(it);
            it = next;
        }
    }
    log(sums);
}

void LogFloodGuard::forget(const std::string& source) {
    std::vector<Sum> sums;
    {
        std::lock_guard lock(mutex);
        const auto at = now();
        // Keys sort by source first, so every kind for `source` lies together from here.
        auto it = entries.lower_bound({source, nullptr});
        while (it != entries.end() && it->first.first == source) {
            const auto next = std::next(it);
            if (auto held = it->second.budget.takeAll(at)) sums.push_back({it->first.second, source, *held});
            erase(it);
            it = next;
        }
    }
    log(sums);
}

std::size_t LogFloodGuard::size() const {
    std::lock_guard lock(mutex);
    return entries.size();
}

void LogFloodGuard::erase(Entries::iterator at) {
    // The list node is removed while `at` is still valid.
    leastRecent.erase(at->second.use);
    entries.erase(at);
}

void LogFloodGuard::log(const std::vector<Sum>& sums) {
    for (const Sum& sum : sums) {
        // Whole seconds, rounded up: a sum never claims to cover no time.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(sum.lines.span).count();
        KVO_LOG(kLogger, sum.kind->level,
                sum.kind->text << "  " << sum.source << "  ... and " << sum.lines.count
                               << " more like this in the last " << (seconds < 1 ? 1 : seconds) << " s");
    }
}

std::string connectionSource(const void* handle) {
    std::ostringstream text;
    text << "uvClient=" << handle;
    return text.str();
}

std::string threadSource() {
    std::ostringstream text;
    text << "thread=" << std::this_thread::get_id();
    return text.str();
}

std::string clientSource(const std::string& clientKey) { return "clientKey=" + keyForLog(clientKey); }

// A request with ID 7 gives clientSource(key) + "  requestID=7".
std::string requestSource(const std::string& clientKey, std::int32_t requestID) {
    return clientSource(clientKey) + "  requestID=" + std::to_string(requestID);
}
