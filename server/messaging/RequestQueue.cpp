// Requests waiting for a worker, handed out client by client in turn.
#include "server/messaging/RequestQueue.h"

#include <algorithm>

std::size_t RequestQueue::queuedFor(const std::string& clientKey) const {
    const auto found = byClient.find(clientKey);
    return found == byClient.end() ? 0 : found->second.requests.size();
}

std::size_t RequestQueue::bytesFor(const std::string& clientKey) const {
    const auto found = byClient.find(clientKey);
    return found == byClient.end() ? 0 : found->second.bytes;
}

void RequestQueue::push(std::shared_ptr<RequestInfo> request, std::size_t bytes) {
    // try_emplace default-constructs a new client's entry. Only then does the client join the
    // ring, at its back, so a newcomer waits behind every client already waiting.
    auto [client, added] = byClient.try_emplace(request->clientKey);
    if (added) client->second.turn = ring.insert(ring.end(), request->clientKey);
    client->second.requests.push_back({std::move(request), bytes});
    client->second.bytes += bytes;
    ++count;
    totalBytes += bytes;
    // The rank depends on the client's bytes and newest arrival, and both have just changed.
    rerank(client);
}

std::shared_ptr<RequestInfo> RequestQueue::pop() {
    if (ring.empty()) return nullptr;
    // The ring lists only clients with requests, because removed erases a client once it is empty,
    // so this entry exists and has a front.
    const auto client = byClient.find(ring.front());
    Waiting first = std::move(client->second.requests.front());
    client->second.requests.pop_front();
    // Rotates the served client to the back before removed runs; removed takes it out of the ring
    // only if it is now empty.
    ring.splice(ring.end(), ring, ring.begin());
    removed(client, 1, first.bytes);
    return std::move(first.request);
}

std::shared_ptr<RequestInfo> RequestQueue::take(const std::string& clientKey, int32_t requestID,
                                                std::uint64_t arrivedBefore) {
    const auto client = byClient.find(clientKey);
    if (client == byClient.end()) return nullptr;
    auto& requests = client->second.requests;
    const auto found = std::find_if(requests.begin(), requests.end(), [&](const Waiting& w) {
        // The arrival test keeps a cancel from taking a request posted after the cancel.
        return w.request->requestID == requestID && w.request->arrival < arrivedBefore;
    });
    if (found == requests.end()) return nullptr;
    Waiting taken = std::move(*found);
    requests.erase(found);
    removed(client, 1, taken.bytes);
    return std::move(taken.request);
}

std::vector<std::shared_ptr<RequestInfo>> RequestQueue::takeAll(const std::string& clientKey,
                                                                std::uint64_t arrivedBefore) {
    const auto client = byClient.find(clientKey);
    if (client == byClient.end()) return {};
    auto& requests = client->second.requests;
    // Pushed in arrival order: the earlier ones are a prefix.
    const auto end = std::find_if(requests.begin(), requests.end(),
                                  [&](const Waiting& w) { return w.request->arrival >= arrivedBefore; });
    std::vector<std::shared_ptr<RequestInfo>> taken;
    std::size_t bytes = 0;
    for (auto it = requests.begin(); it != end; ++it) {
        bytes += it->bytes;
        taken.push_back(std::move(it->request));
    }
    requests.erase(requests.begin(), end);
    // One call settles the counts and the rank and, when nothing is left, the client's ring place
    // and entry.
    removed(client, taken.size(), bytes);
    return taken;
}

RequestQueue::Backlog RequestQueue::longestBacklog() const {
    if (byRank.empty()) return {};
    // byRank is descending, so begin holds the most bytes; ties go to the later newest arrival,
    // then to the greater key address.
    const auto& [bytes, newest, key] = *byRank.begin();
    return {key, byClient.find(*key)->second.requests.size(), bytes};
}

std::shared_ptr<RequestInfo> RequestQueue::takeNewest(const std::string& clientKey) {
    const auto client = byClient.find(clientKey);
    if (client == byClient.end()) return nullptr;
    // Any client still in byClient has requests, since removed erases a client once it is empty.
    Waiting last = std::move(client->second.requests.back());
    client->second.requests.pop_back();
    removed(client, 1, last.bytes);
    return std::move(last.request);
}

bool RequestQueue::makeRoom(const std::string& clientKey, std::size_t bytes, Limits limits,
                            std::vector<std::shared_ptr<RequestInfo>>& displaced) {
    // Shortfalls against the limits. For example, with 10 waiting and a limit of 10 requests,
    // requestsNeeded is 1; with 900 bytes waiting, 200 arriving and a limit of 1000, bytesNeeded
    // is 100.
    std::size_t requestsNeeded = count + 1 > limits.requests ? count + 1 - limits.requests : 0;
    std::size_t bytesNeeded = totalBytes + bytes > limits.bytes ? totalBytes + bytes - limits.bytes : 0;
    if (requestsNeeded == 0 && bytesNeeded == 0) return true;
    // The arrival counts toward its own client's backlog: with 300 bytes waiting and 200 arriving,
    // own is 500, and only backlogs above 500 give way.
    const std::size_t own = bytesFor(clientKey) + bytes;
    // Decided before anything is taken, so a refused arrival costs no one a job.
    if (!canFree(own, requestsNeeded, bytesNeeded)) return false;
    while (requestsNeeded > 0 || bytesNeeded > 0) {
        // The top is re-read each round, because takeNewest reranks the client it took from and
        // the longest backlog may change.
        const std::string* longest = std::get<2>(*byRank.begin());
        // The bytes are read before takeNewest moves the entry out.
        const std::size_t freed = byClient.find(*longest)->second.requests.back().bytes;
        displaced.push_back(takeNewest(*longest));
        // Both subtractions are clamped, so neither shortfall wraps below zero.
        requestsNeeded -= std::min<std::size_t>(requestsNeeded, 1);
        bytesNeeded -= std::min(bytesNeeded, freed);
    }
    return true;
}

// Taking always from the longest backlog while it is longer than `own`, the
// requests taken are those each such backlog holds above `own`, whatever the
// order: so the sum of those tells whether there will be room.
bool RequestQueue::canFree(std::size_t own, std::size_t requests, std::size_t bytes) const {
    std::size_t freedRequests = 0;
    std::size_t freedBytes = 0;
    for (const auto& [clientBytes, newest, key] : byRank) {
        // byRank is descending, so once one backlog is no larger than own, every later one is no
        // larger either.
        if (clientBytes <= own) break;  // on a tie the arrival, newest of all, gives way
        const auto& waiting = byClient.find(*key)->second.requests;
        std::size_t left = clientBytes;
        // Walks from the newest, as makeRoom takes them, until the backlog is no longer above own.
        // For example, with own 500 and a backlog of 800 holding 200, 200, 400 (newest last),
        // taking 400 leaves 400, so one request and 400 bytes are counted.
        for (auto it = waiting.rbegin(); it != waiting.rend() && left > own; ++it) {
            left -= it->bytes;
            ++freedRequests;
            freedBytes += it->bytes;
            // Returns as soon as both shortfalls are covered.
            if (freedRequests >= requests && freedBytes >= bytes) return true;
        }
    }
    return false;
}

void RequestQueue::rerank(Clients::iterator client) {
    ClientRequests& entry = client->second;
    // A null key pointer marks a client absent from byRank. Set elements cannot be changed in
    // place, so the stored tuple is erased exactly and a new one inserted.
    if (std::get<2>(entry.rank)) byRank.erase(entry.rank);
    entry.rank = {0, 0, nullptr};
    if (entry.requests.empty()) return;
    // The key pointer refers into the unordered_map's node, which stays put while the element
    // exists, even across a rehash.
    entry.rank = {entry.bytes, entry.requests.back().request->arrival, &client->first};
    byRank.insert(entry.rank);
}

void RequestQueue::removed(Clients::iterator client, std::size_t requests, std::size_t bytes) {
    count -= requests;
    totalBytes -= bytes;
    client->second.bytes -= bytes;
    // Reranking before the erase removes byRank's pointer to the key before the key is destroyed.
    rerank(client);
    if (!client->second.requests.empty()) return;
    // A later push for this client starts a new turn at the back of the ring.
    ring.erase(client->second.turn);
    byClient.erase(client);
}
