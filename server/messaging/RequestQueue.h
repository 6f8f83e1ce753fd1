// Requests waiting for a worker, handed out client by client in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "server/messaging/RequestInfo.h"

// A first-in-first-out list per client key and a ring of the clients with
// requests waiting: `pop` takes the next client's oldest request, so one
// client's backlog never stands before another client's single request,
// while each client's own requests keep their order. Each request counts the
// bytes it holds; clients are ranked by the bytes they have waiting, so the
// backlog that gives way is found without a pass over them. Not thread-safe:
// the hub guards it with requestsMutex.
class RequestQueue {
public:
    // Stamps at or above every request's arrival.
    static constexpr std::uint64_t kAnyArrival = std::numeric_limits<std::uint64_t>::max();

    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    // Bytes of every waiting request together.
    std::size_t bytes() const { return totalBytes; }
    // How many requests of this client wait, and the bytes they hold.
    std::size_t queuedFor(const std::string& clientKey) const;
    std::size_t bytesFor(const std::string& clientKey) const;

    // Appends the request, counted as `bytes`, behind its client's others;
    // requests are pushed in arrival order. O(log n) in the number of clients.
    void push(std::shared_ptr<RequestInfo> request, std::size_t bytes);
    // The oldest request of the client whose turn it is, that client going
    // to the back of the ring; empty when nothing waits. O(log n).
    std::shared_ptr<RequestInfo> pop();
    // Takes out the oldest waiting request of this client with this id that
    // arrived before `arrivedBefore`; empty when none waits. Linear in that
    // client's queue only.
    std::shared_ptr<RequestInfo> take(const std::string& clientKey, int32_t requestID,
                                      std::uint64_t arrivedBefore = kAnyArrival);
    // Takes out every waiting request of this client that arrived before
    // `arrivedBefore`, oldest first.
    std::vector<std::shared_ptr<RequestInfo>> takeAll(const std::string& clientKey,
                                                      std::uint64_t arrivedBefore = kAnyArrival);

    // The backlog that gives way first: the client with the most bytes
    // waiting, and of those the one whose newest request arrived last; a null
    // key when nothing waits. The key is valid until the queue changes. O(1).
    struct Backlog {
        const std::string* clientKey = nullptr;
        std::size_t count = 0;
        std::size_t bytes = 0;
    };
    Backlog longestBacklog() const;
    // Takes out this client's newest waiting request; empty when none waits. O(log n).
    std::shared_ptr<RequestInfo> takeNewest(const std::string& clientKey);

    // Makes room for an arrival of `bytes` from `clientKey`, newer than every
    // waiting request, so that requests and bytes stay within `limits`: the
    // newest request of the longest backlog is taken out into `displaced`,
    // again until there is room. The arrival's own client never gives way
    // for it: when its backlog, the arrival counted (and newest, so it loses
    // a tie), would be the longest before there is room, nothing is taken
    // and the result is false. True when the arrival fits.
    struct Limits {
        std::size_t requests = 0;
        std::size_t bytes = 0;
    };
    bool makeRoom(const std::string& clientKey, std::size_t bytes, Limits limits,
                  std::vector<std::shared_ptr<RequestInfo>>& displaced);

private:
    struct Waiting {
        std::shared_ptr<RequestInfo> request;
        std::size_t bytes;
    };
    // Bytes waiting, newest arrival, key: the greatest gives way first.
    using Rank = std::tuple<std::size_t, std::uint64_t, const std::string*>;
    struct ClientRequests {
        std::deque<Waiting> requests;
        std::size_t bytes = 0;
        std::list<std::string>::iterator turn;  // the client's place in `ring`
        Rank rank{0, 0, nullptr};               // its entry in `byRank` while it has requests
    };
    using Clients = std::unordered_map<std::string, ClientRequests>;
    // After requests of the client left it: counts, rank and, once it has
    // none, its turn and entry follow. `left` is what left.
    void removed(Clients::iterator client, std::size_t requests, std::size_t bytes);
    // Moves the client to the rank its requests now give it.
    void rerank(Clients::iterator client);
    // Whether taking newest requests only from backlogs larger than `own`
    // can free `requests` and `bytes`.
    bool canFree(std::size_t own, std::size_t requests, std::size_t bytes) const;

    Clients byClient;
    std::list<std::string> ring;            // clients with requests waiting, next turn first
    std::set<Rank, std::greater<>> byRank;  // clients with requests waiting, longest backlog first
    std::size_t count = 0;
    std::size_t totalBytes = 0;
};
