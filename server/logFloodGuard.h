// Log lines a client can make the server write at will, kept to a few per source.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kvo/log/log.hpp"
#include "server/logBudget.h"

// One kind of such line: the fixed start of its text, which its sums repeat,
// and its level.
struct FloodLineKind {
    const char* text;
    kvo::log::Level level;
};

// How many lines a source gets, and how many sources are remembered.
struct LogFloodLimits {
    int firstLines = 5;
    LogBudget::Clock::duration refillEvery = std::chrono::seconds(60);
    LogBudget::Clock::duration summaryEvery = std::chrono::seconds(5);
    std::size_t sources = 4096;  // budgets held at most, of all kinds
};

// For the info lines that trace every request and every read: enough for any
// client at a request a second, a line a second for one that goes faster.
inline constexpr LogFloodLimits kTraceLimits{50, std::chrono::seconds(1), std::chrono::seconds(5), 4096};

// Budgets of these lines by kind and source (a connection, a request). Each
// source gets its first lines of a kind in full, then one a minute; the rest
// are counted, and a sum "<kind>  <source>  ... and N more like this in the
// last S s" is logged at most every few seconds, when the source is forgotten,
// and when its budget is dropped to make room. No count is lost that way.
// Thread-safe. Its mutex is a leaf: nothing is logged or called under it, so
// callers may hold any of the server's locks.
class LogFloodGuard {
public:
    using Clock = LogBudget::Clock;

    using Limits = LogFloodLimits;

    explicit LogFloodGuard(Limits limits = {}, std::function<Clock::time_point()> now = &Clock::now);
    // Logs every sum still held.
    ~LogFloodGuard();
    LogFloodGuard(const LogFloodGuard&) = delete;
    LogFloodGuard& operator=(const LogFloodGuard&) = delete;

    // True when the caller logs the event's line itself; false when it was
    // counted, or its level is off. Logs first any sum that is due. Any thread.
    bool admit(const FloodLineKind& kind, const std::string& source);
    // Logs the sums that are due and forgets the sources that need no
    // memory. Call it now and then (about once a second). Any thread.
    void sweep();
    // Logs what `source` holds back, of every kind, and forgets it: the
    // connection or request has ended. Any thread.
    void forget(const std::string& source);
    // Budgets held; for tests.
    std::size_t size() const;

private:
    struct Entry;
    using Key = std::pair<std::string, const FloodLineKind*>;
    using Entries = std::map<Key, Entry>;
    struct Entry {
        SourceLogBudget budget;
        std::list<Entries::iterator>::iterator use;  // place in leastRecent
    };
    // A sum to log once the mutex is released.
    struct Sum {
        const FloodLineKind* kind;
        std::string source;
        HeldBackLines lines;
    };
    void erase(Entries::iterator at);
    static void log(const std::vector<Sum>& sums);

    const Limits limits;
    const std::function<Clock::time_point()> now;
    mutable std::mutex mutex;
    Entries entries;
    std::list<Entries::iterator> leastRecent;  // front: used longest ago
};

// How a connection is named as a source: "uvClient=" and its handle.
std::string connectionSource(const void* handle);
// How the calling thread is named as a source, for lines that name no
// connection: a connection loop serves its connections' reads one at a time.
std::string threadSource();
// How a client is named as a source: its key as logged (keyForLog).
std::string clientSource(const std::string& clientKey);
// How a request is named as a source: its client and its id.
std::string requestSource(const std::string& clientKey, std::int32_t requestID);
