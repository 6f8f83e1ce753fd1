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
}

std::shared_ptr<RequestInfo> RequestQueue::pop() {
    if (ring.empty()) return nullptr;
    const auto client = byClient.find(ring.front());
    std::shared_ptr<RequestInfo> request = std::move(client->second.requests.front());
    client->second.requests.pop_front();
    --count;
    if (client->second.requests.empty()) {
        forget(client);
    } else {
        ring.splice(ring.end(), ring, ring.begin());
    }
    return request;
}

std::shared_ptr<RequestInfo> RequestQueue::take(const std::string& clientKey, int32_t requestID) {
    const auto client = byClient.find(clientKey);
    if (client == byClient.end()) return nullptr;
    auto& requests = client->second.requests;
    const auto found =
        std::find_if(requests.begin(), requests.end(), [&](const auto& r) { return r->requestID == requestID; });
    if (found == requests.end()) return nullptr;
    std::shared_ptr<RequestInfo> request = std::move(*found);
    requests.erase(found);
    --count;
    if (requests.empty()) forget(client);
    return request;
}

std::vector<std::shared_ptr<RequestInfo>> RequestQueue::takeAll(const std::string& clientKey) {
    const auto client = byClient.find(clientKey);
    if (client == byClient.end()) return {};
    auto& requests = client->second.requests;
    std::vector<std::shared_ptr<RequestInfo>> taken(std::make_move_iterator(requests.begin()),
                                                    std::make_move_iterator(requests.end()));
    count -= taken.size();
    forget(client);
    return taken;
}

void RequestQueue::forget(std::unordered_map<std::string, ClientRequests>::iterator client) {
    ring.erase(client->second.turn);
    byClient.erase(client);
}
