// The hub's client registry: live records in `uvClientHandlers`, records on
// their way out in `uvINVALIDClientHandlers`. Every operation holds clientsMutex.
#include <algorithm>
#include <utility>

#include "kvo/log/log.hpp"
#include "server/messaging/MessageHandler.h"

static const char* const kLogger = "root";

void MessageHandler::ClientHandlerCreate(ClientHandle handle, std::shared_ptr<void> owner) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    const bool exists = std::any_of(uvClientHandlers.begin(), uvClientHandlers.end(),
                                    [handle](const auto& client) { return client->GetHandle() == handle; });
    if (exists) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.ClientHandlerCreate: ALREADY EXISTS vClient");
        return;
    }
    uvClientHandlers.push_back(std::make_shared<UVClientHandler>(handle, std::move(owner)));
    KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerCreate: uvClientHandlers.size=" << uvClientHandlers.size());
}

void MessageHandler::ClientHandlerInvalidate(ClientHandle handle) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    const auto found = std::find_if(uvClientHandlers.begin(), uvClientHandlers.end(),
                                    [handle](const auto& client) { return client->GetHandle() == handle; });
    if (found != uvClientHandlers.end()) {
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerInvalidate: uvClient=" << handle);
        (*found)->PrepareForDelete();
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
        uvINVALIDClientHandlers.splice(uvINVALIDClientHandlers.end(), uvClientHandlers, it);
        break;
    }
}

// Lookups: the first unmarked match wins; when every match is marked, the
// last marked one counts.
std::shared_ptr<UVClientHandler> MessageHandler::ClientHandlerFind(ClientHandle handle) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    std::shared_ptr<UVClientHandler> lastMarked;
    for (const auto& client : uvClientHandlers) {
        if (client->GetHandle() != handle) continue;
        if (!client->IsMarkedForDelete()) return client;
        lastMarked = client;
    }
    if (lastMarked) {
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerFind: A found one MarkedForDelete  uvClient=" << handle);
        return lastMarked;
    }
    KVO_LOG_WARNING(kLogger, "MessageHandler.ClientHandlerFind: A  DID NOT FIND");
    return nullptr;
}

std::shared_ptr<UVClientHandler> MessageHandler::ClientHandlerFind(const std::string& clientKey,
                                                                   bool allowMarkedForDelete) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    std::shared_ptr<UVClientHandler> lastMarked;
    for (const auto& client : uvClientHandlers) {
        if (!client->MatchesClientKey(clientKey)) continue;
        if (!client->IsMarkedForDelete()) return client;
        lastMarked = client;
    }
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
