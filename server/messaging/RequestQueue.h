// Requests waiting for a worker, handed out client by client in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/messaging/RequestInfo.h"

// A first-in-first-out list per client key and a ring of the clients with
// requests waiting: `pop` takes the next client's oldest request, so one
// client's backlog never stands before another client's single request,
// while each client's own requests keep their order. Clients are also
// indexed by how many requests they have waiting, so the longest backlog is
// found without a pass over them. Not thread-safe: the hub guards it with
// requestsMutex.
class RequestQueue {
public:
    // Stamps at or above every request's arrival.
    static constexpr std::uint64_t kAnyArrival = std::numeric_limits<std::uint64_t>::max();

    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    // How many requests of this client wait.
    std::size_t queuedFor(const std::string& clientKey) const;

    // Appends the request behind its client's others; requests are pushed in
    // arrival order. O(log n) in the number of clients.
    void push(std::shared_ptr<RequestInfo> request);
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

    // A client with the most requests waiting (any one of them on a tie) and
    // how many; a null key and 0 when nothing waits. The key is valid until
    // the queue changes. O(1).
    struct Backlog {
        const std::string* clientKey = nullptr;
        std::size_t count = 0;
    };
    Backlog longestBacklog() const;
    // Takes out this client's newest waiting request; empty when none waits. O(log n).
    std::shared_ptr<RequestInfo> takeNewest(const std::string& clientKey);

private:
    struct ClientRequests {
        std::deque<std::shared_ptr<RequestInfo>> requests;
        std::list<std::string>::iterator turn;  // the client's place in `ring`
    };
    using Clients = std::unordered_map<std::string, ClientRequests>;
    // Moves the client to the bucket of its current count after it had `was`.
    void recount(Clients::iterator client, std::size_t was);
    // After requests of the client left it, which had `was`: the count, its
    // bucket and, once it has none, its turn and entry follow.
    void removed(Clients::iterator client, std::size_t was);

    Clients byClient;
    std::list<std::string> ring;  // clients with requests waiting, next turn first
    // Clients with requests waiting by how many, each named by its key in byClient.
    std::map<std::size_t, std::unordered_set<const std::string*>> byCount;
    std::size_t count = 0;
};
