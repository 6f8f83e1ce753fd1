// The hub's client registry: live records in `uvClientHandlers`, records on
// their way out in `uvINVALIDClientHandlers`. Every operation holds clientsMutex.
#include <algorithm>
#include <utility>

#include "kvo/log/log.hpp"
#include "server/messaging/MessageHandler.h"

static const char* const kLogger = "root";

void MessageHandler::ClientHandlerCreate(ClientHandle handle, std::shared_ptr<void> owner) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    if (clientsByHandle.count(handle) != 0) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.ClientHandlerCreate: ALREADY EXISTS vClient");
        return;
    }
    auto client = std::make_shared<UVClientHandler>(handle, std::move(owner));
    client->onClientKeySet = [this](UVClientHandler& keyed) { IndexClientKey(keyed); };
    uvClientHandlers.push_back(std::move(client));
    clientsByHandle.emplace(handle, LiveClient{std::prev(uvClientHandlers.end()), nextPlace++});
    KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerCreate: uvClientHandlers.size=" << uvClientHandlers.size());
}

void MessageHandler::ClientHandlerInvalidate(ClientHandle handle) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    const auto found = clientsByHandle.find(handle);
    if (found != clientsByHandle.end()) {
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerInvalidate: uvClient=" << handle);
        (*found->second.at)->PrepareForDelete();
    } else {
        KVO_LOG_WARNING(kLogger, "MessageHandler.ClientInvalidate: FAILED to erase uvClient=" << handle);
    }
    KVO_LOG_INFO(kLogger, "MessageHandler.ClientInvalidate: uvClientHandlers.size=" << uvClientHandlers.size()
                                                                                    << "  uvINVALIDClientHandlers.size="
                                                                                    << uvINVALIDClientHandlers.size());
}

// At most one record leaves the live list per call; it is parked and only
// released (with the keep-alive of its handle) by the following call.
void MessageHandler::ClientHandlerCloseInvalid() {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerCloseInvalid: uvClientHandlers.size="
                              << uvClientHandlers.size()
                              << "  uvINVALIDClientHandlers.size=" << uvINVALIDClientHandlers.size());

    int countErased = 0;
    while (!uvINVALIDClientHandlers.empty()) {
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerCloseInvalid: A found one to delete  uvClient="
                                  << uvINVALIDClientHandlers.front()->GetHandle()
                                  << "  uvClientHandlers.size=" << uvClientHandlers.size()
                                  << "  uvINVALIDClientHandlers.size=" << uvINVALIDClientHandlers.size());
        uvINVALIDClientHandlers.pop_front();
        ++countErased;
    }
    if (countErased > 0) {
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerCloseInvalid: countErased=" << countErased);
    }

    for (auto it = uvClientHandlers.begin(); it != uvClientHandlers.end(); ++it) {
        const auto& client = *it;
        if (!client->IsMarkedForDelete()) continue;
        if (client->CountRequests() != 0 && !client->MarkedForDeleteExpired()) continue;
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerCloseInvalid: B found one to close  uvClient="
                                  << client->GetHandle() << "  countRequests=" << client->CountRequests()
                                  << "  uvClientHandlers.size=" << uvClientHandlers.size()
                                  << "  uvINVALIDClientHandlers.size=" << uvINVALIDClientHandlers.size());
        ForgetLiveClient(client);
        uvINVALIDClientHandlers.splice(uvINVALIDClientHandlers.end(), uvClientHandlers, it);
        break;
    }
}

void MessageHandler::IndexClientKey(UVClientHandler& client) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    const auto live = clientsByHandle.find(client.GetHandle());
    if (live == clientsByHandle.end() || live->second.at->get() != &client) return;
    clientsByKey[client.GetClientKey()].push_back(*live->second.at);
}

void MessageHandler::ForgetLiveClient(const std::shared_ptr<UVClientHandler>& client) {
    clientsByHandle.erase(client->GetHandle());
    const auto keyed = clientsByKey.find(client->GetClientKey());
    if (keyed == clientsByKey.end()) return;
    std::erase(keyed->second, client);
    if (keyed->second.empty()) clientsByKey.erase(keyed);
}

// Lookups: the first unmarked match in creation order wins; when every match
// is marked, the last marked one counts.
std::shared_ptr<UVClientHandler> MessageHandler::ClientHandlerFind(ClientHandle handle) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    const auto found = clientsByHandle.find(handle);
    if (found == clientsByHandle.end()) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.ClientHandlerFind: A  DID NOT FIND");
        return nullptr;
    }
    const std::shared_ptr<UVClientHandler>& client = *found->second.at;
    if (client->IsMarkedForDelete()) {
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerFind: A found one MarkedForDelete  uvClient=" << handle);
    }
    return client;
}

std::shared_ptr<UVClientHandler> MessageHandler::ClientHandlerFind(const std::string& clientKey,
                                                                   bool allowMarkedForDelete) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    std::shared_ptr<UVClientHandler> firstUnmarked;
    std::shared_ptr<UVClientHandler> lastMarked;
    const auto keyed = clientsByKey.find(clientKey);
    if (keyed != clientsByKey.end()) {
        const auto placeOf = [this](const auto& client) { return clientsByHandle.at(client->GetHandle()).place; };
        for (const auto& client : keyed->second) {
            if (!client->MatchesClientKey(clientKey)) continue;
            auto& best = client->IsMarkedForDelete() ? lastMarked : firstUnmarked;
            const bool better = !best || (client->IsMarkedForDelete() ? placeOf(client) > placeOf(best)
                                                                      : placeOf(client) < placeOf(best));
            if (better) best = client;
        }
    }
    if (firstUnmarked) return firstUnmarked;
    if (lastMarked) {
        if (allowMarkedForDelete) {
            KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerFind: B allowMarkedForDelete MarkedForDelete  clientKey="
                                      << keyForLog(clientKey));
            return lastMarked;
        }
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerFind: B NOT allowMarkedForDelete MarkedForDelete  clientKey="
                                  << keyForLog(clientKey));
        return nullptr;
    }
    KVO_LOG_DETAIL(kLogger, "MessageHandler.ClientHandlerFind: B  DID NOT FIND clientKey=" << keyForLog(clientKey));
    return nullptr;
}

std::shared_ptr<UVClientHandler> MessageHandler::ClientHandlerFindNoKey(int32_t requestID) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    std::shared_ptr<UVClientHandler> lastMarked;
    for (const auto& client : uvClientHandlers) {
        if (!client->NoClientKey() || !client->HasRequestID(requestID)) continue;
        if (!client->IsMarkedForDelete()) return client;
        lastMarked = client;
    }
    if (lastMarked) {
        KVO_LOG_INFO(kLogger,
                     "MessageHandler.ClientHandlerFindNoKey: found one MarkedForDelete  requestID=" << requestID);
        return lastMarked;
    }
    KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerFindNoKey: DID NOT FIND  no clientKey  requestID=" << requestID);
    return nullptr;
}
