// A connection's recent request ids, ordered by last touch and indexed by id.
#include "server/messaging/RequestIdHistory.h"

#include <algorithm>

RequestIdHistory::RequestIdHistory(std::size_t capacity) : maxEntries(std::max<std::size_t>(capacity, 1)) {}

bool RequestIdHistory::touch(int32_t requestID, int64_t now) {
    auto& byId = entries.get<ById>();
    const auto found = byId.find(requestID);
    if (found == byId.end()) return false;
    byId.modify(found, [now](Entry& entry) { entry.touchTime = now; });
    entries.relocate(entries.end(), entries.project<0>(found));
    return true;
}

bool RequestIdHistory::add(int32_t requestID, int64_t now, const std::function<void(const Entry&)>& dropped) {
    if (touch(requestID, now)) return false;
    dropOldestBeyond(maxEntries - 1, dropped);
    entries.push_back({requestID, now});
    return true;
}

void RequestIdHistory::expireBefore(int64_t cutoff, const std::function<void(const Entry&)>& expired) {
    while (!entries.empty() && entries.front().touchTime < cutoff) {
        if (expired) expired(entries.front());
        entries.pop_front();
    }
}

std::size_t RequestIdHistory::takeOver(RequestIdHistory& other) {
    if (&other == this) return 0;
    const std::size_t taken = other.size();
    auto& byId = entries.get<ById>();
    for (const Entry& entry : other.entries) {
        const auto held = byId.find(entry.requestID);
        if (held == byId.end()) {
            entries.push_back(entry);
        } else if (held->touchTime < entry.touchTime) {
            byId.modify(held, [&entry](Entry& kept) { kept.touchTime = entry.touchTime; });
        }
    }
    other.entries.clear();
    dropOldestBeyond(maxEntries, {});
    return taken;
}

void RequestIdHistory::forEach(const std::function<void(const Entry&)>& visit) const {
    for (const Entry& entry : entries) visit(entry);
}

void RequestIdHistory::dropOldestBeyond(std::size_t limit, const std::function<void(const Entry&)>& dropped) {
    while (entries.size() > limit) {
        if (dropped) dropped(entries.front());
        entries.pop_front();
    }
}
