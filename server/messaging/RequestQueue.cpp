// Requests waiting for a worker, handed out client by client in turn.
#include "server/messaging/RequestQueue.h"

#include <algorithm>
#include <iterator>

std::size_t RequestQueue::queuedFor(const std::string& clientKey) const {
    const auto found = byClient.find(clientKey);
    return found == byClient.end() ? 0 : found->second.requests.size();
}

void RequestQueue::push(std::shared_ptr<RequestInfo> request) {
    auto [client, added] = byClient.try_emplace(request->clientKey);
    if (added) client->second.turn = ring.insert(ring.end(), request->clientKey);
    client->second.requests.push_back(std::move(request));
    ++count;
    recount(client, client->second.requests.size() - 1);
}

std::shared_ptr<RequestInfo> RequestQueue::pop() {
    if (ring.empty()) return nullptr;
    const auto client = byClient.find(ring.front());
    std::shared_ptr<RequestInfo> request = std::move(client->second.requests.front());
    client->second.requests.pop_front();
    ring.splice(ring.end(), ring, ring.begin());
    removed(client, client->second.requests.size() + 1);
    return request;
}

std::shared_ptr<RequestInfo> RequestQueue::take(const std::string& clientKey, int32_t requestID,
                                                std::uint64_t arrivedBefore) {
    const auto client = byClient.find(clientKey);
    if (client == byClient.end()) return nullptr;
    auto& requests = client->second.requests;
    const auto found = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
        return r->requestID == requestID && r->arrival < arrivedBefore;
    });
    if (found == requests.end()) return nullptr;
    std::shared_ptr<RequestInfo> request = std::move(*found);
    requests.erase(found);
    removed(client, requests.size() + 1);
    return request;
}

std::vector<std::shared_ptr<RequestInfo>> RequestQueue::takeAll(const std::string& clientKey,
                                                                std::uint64_t arrivedBefore) {
    const auto client = byClient.find(clientKey);
    if (client == byClient.end()) return {};
    auto& requests = client->second.requests;
    // Pushed in arrival order: the earlier ones are a prefix.
    const auto end =
        std::find_if(requests.begin(), requests.end(), [&](const auto& r) { return r->arrival >= arrivedBefore; });
    std::vector<std::shared_ptr<RequestInfo>> taken(std::make_move_iterator(requests.begin()),
                                                    std::make_move_iterator(end));
    const std::size_t was = requests.size();
    requests.erase(requests.begin(), end);
    removed(client, was);
    return taken;
}

RequestQueue::Backlog RequestQueue::longestBacklog() const {
    if (byCount.empty()) return {};
    const auto& [most, clients] = *byCount.rbegin();
    return {*clients.begin(), most};
}

std::shared_ptr<RequestInfo> RequestQueue::takeNewest(const std::string& clientKey) {
    const auto client = byClient.find(clientKey);
    if (client == byClient.end()) return nullptr;
    auto& requests = client->second.requests;
    std::shared_ptr<RequestInfo> request = std::move(requests.back());
    requests.pop_back();
    removed(client, requests.size() + 1);
    return request;
}

void RequestQueue::recount(Clients::iterator client, std::size_t was) {
    const std::string* key = &client->first;
    if (was > 0) {
        const auto bucket = byCount.find(was);
        bucket->second.erase(key);
        if (bucket->second.empty()) byCount.erase(bucket);
    }
    const std::size_t now = client->second.requests.size();
    if (now > 0) byCount[now].insert(key);
}

void RequestQueue::removed(Clients::iterator client, std::size_t was) {
    count -= was - client->second.requests.size();
    recount(client, was);
    if (!client->second.requests.empty()) return;
    ring.erase(client->second.turn);
    byClient.erase(client);
}
