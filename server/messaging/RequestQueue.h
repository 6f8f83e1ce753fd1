// Requests waiting for a worker, handed out client by client in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/messaging/RequestInfo.h"

// A first-in-first-out list per client key and a ring of the clients with
// requests waiting: `pop` takes the next client's oldest request, so one
// client's backlog never stands before another client's single request,
// while each client's own requests keep their order. Not thread-safe: the
// hub guards it with requestsMutex.
class RequestQueue {
public:
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    // How many requests of this client wait.
    std::size_t queuedFor(const std::string& clientKey) const;

    // Appends the request behind its client's others. O(1).
    void push(std::shared_ptr<RequestInfo> request);
    // The oldest request of the client whose turn it is, that client going
    // to the back of the ring; empty when nothing waits. O(1).
    std::shared_ptr<RequestInfo> pop();
    // Takes out the oldest waiting request of this client with this id;
    // empty when none waits. Linear in that client's queue only.
    std::shared_ptr<RequestInfo> take(const std::string& clientKey, int32_t requestID);
    // Takes out every waiting request of this client, oldest first.
    std::vector<std::shared_ptr<RequestInfo>> takeAll(const std::string& clientKey);

private:
    struct ClientRequests {
        std::deque<std::shared_ptr<RequestInfo>> requests;
        std::list<std::string>::iterator turn;  // the client's place in `ring`
    };
    void forget(std::unordered_map<std::string, ClientRequests>::iterator client);

    std::unordered_map<std::string, ClientRequests> byClient;
    std::list<std::string> ring;  // clients with requests waiting, next turn first
    std::size_t count = 0;
};
