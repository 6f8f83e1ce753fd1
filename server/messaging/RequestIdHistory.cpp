// A connection's recent request ids, listed in registration order, aged by last touch, indexed by id.
#include "server/messaging/RequestIdHistory.h"

#include <algorithm>

// A capacity of 0 is raised to 1, so add's dropStalestBeyond(maxEntries - 1) never wraps below
// zero into SIZE_MAX, a limit that would drop nothing.
RequestIdHistory::RequestIdHistory(std::size_t capacity) : maxEntries(std::max<std::size_t>(capacity, 1)) {}

bool RequestIdHistory::touch(int32_t requestID, int64_t now) {
    auto& byId = entries.get<ById>();
    const auto found = byId.find(requestID);
    if (found == byId.end()) return false;
    // Only touchTime changes, and no index keys on it, so the entry keeps its place in both
    // sequences until it is relocated below.
    byId.modify(found, [now](Entry& entry) { entry.touchTime = now; });
    auto& byTouch = entries.get<ByTouch>();
    // project maps the hashed-index iterator to the same element in the touch sequence. Moving it
    // to the end keeps that sequence ascending by touch time, which the front-first scans of
    // expireBefore and dropStalestBeyond rely on. Registration order is untouched.
    byTouch.relocate(byTouch.end(), entries.project<ByTouch>(found));
    return true;
}

bool RequestIdHistory::add(int32_t requestID, int64_t now, const std::function<void(const Entry&)>& dropped) {
    // A repeated id is refused but refreshed, so a duplicate still in use does not age out.
    if (touch(requestID, now)) return false;
    // Trims to one below capacity so the push below leaves exactly maxEntries. For example, with
    // capacity 3 and 3 ids held, the least recently touched id is dropped before the fourth is
    // added.
    dropStalestBeyond(maxEntries - 1, dropped);
    entries.push_back({requestID, now});
    return true;
}

void RequestIdHistory::expireBefore(int64_t cutoff, const std::function<void(const Entry&)>& expired) {
    auto& byTouch = entries.get<ByTouch>();
    // Stops at the first entry touched at or after cutoff; the touch order is ascending, so none
    // behind it is older.
    while (!byTouch.empty() && byTouch.front().touchTime < cutoff) {
        if (expired) expired(byTouch.front());
        byTouch.pop_front();
    }
}

std::size_t RequestIdHistory::takeOver(RequestIdHistory& other) {
    if (&other == this) return 0;
    const std::size_t taken = other.size();
    auto& byId = entries.get<ById>();
    // Iterates the registration order of `other`, so its new ids are appended in that order.
    for (const Entry& entry : other.entries) {
        const auto held = byId.find(entry.requestID);
        if (held == byId.end()) {
            entries.push_back(entry);
        } else if (held->touchTime < entry.touchTime) {
            byId.modify(held, [&entry](Entry& kept) { kept.touchTime = entry.touchTime; });
        }
    }
    other.entries.clear();
    // Two touch orders merged: a stable sort keeps expiry exact. Once per
    // reconnect, not per message.
    entries.get<ByTouch>().sort([](const Entry& left, const Entry& right) { return left.touchTime < right.touchTime; });
    // No callback is passed, so ids dropped while merging are not reported to anyone.
    dropStalestBeyond(maxEntries, {});
    return taken;
}

std::size_t RequestIdHistory::forEachNewest(std::size_t count, const std::function<void(const Entry&)>& visit) const {
    auto entry = entries.end();
    std::size_t passed = 0;
    // Steps back from the end at most count times. For example, with 5 held and count 2, entry
    // stops on the fourth id, the next loop visits the fourth and fifth, and passed is 2. With
    // count 10 and 3 held, passed is 3 and all are visited.
    for (; passed < count && entry != entries.begin(); ++passed) --entry;
    for (; entry != entries.end(); ++entry) visit(*entry);
    return passed;
}

void RequestIdHistory::dropStalestBeyond(std::size_t limit, const std::function<void(const Entry&)>& dropped) {
    auto& byTouch = entries.get<ByTouch>();
    while (byTouch.size() > limit) {
        // The callback runs before the pop, so it sees the entry while it is still held.
        if (dropped) dropped(byTouch.front());
        byTouch.pop_front();
    }
}
