// The hub's client registry: live records in `uvClientHandlers`, records on
// their way out in `uvINVALIDClientHandlers`. Every operation holds clientsMutex.
#include <algorithm>
#include <utility>

#include "kvo/log/charge.hpp"
#include "kvo/log/log.hpp"
#include "server/jobs/PipelinePool.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/ProtocolConstants.h"
#include "server/messaging/clientCharge.h"

static const char* const kLogger = "root";

void MessageHandler::ClientHandlerCreate(ClientHandle handle, std::shared_ptr<void> owner, std::string peerAddress,
                                         std::shared_ptr<ConnectionCharge> charge) {
    // A handle already in clientsByHandle is ignored with a warning, so one handle never maps to
    // two live records.
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    if (clientsByHandle.count(handle) != 0) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.ClientHandlerCreate: ALREADY EXISTS vClient");
        return;
    }
    auto client =
        std::make_shared<UVClientHandler>(handle, std::move(owner), std::move(peerAddress), std::move(charge));
    // The record calls back when its key is set, and the hub then adds it to clientsByKey.
    client->onClientKeySet = [this](UVClientHandler& keyed) { IndexClientKey(keyed); };
    uvClientHandlers.push_back(std::move(client));
    // std::prev(end()) is the node just pushed. std::list iterators stay valid through other
    // insertions, erasures and splices, so the index can keep it, and nextPlace++ gives this
    // record the next creation number.
    clientsByHandle.emplace(handle, LiveClient{std::prev(uvClientHandlers.end()), nextPlace++});
    KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerCreate: uvClientHandlers.size=" << uvClientHandlers.size());
}

// Only the first marking puts a record in a closed queue, so repeated invalidation queues it once.
// The queue is chosen by whether the record held ids at that moment. The record stays live and
// findable, marked, until ClientHandlerCloseInvalid parks it.
void MessageHandler::ClientHandlerInvalidate(ClientHandle handle) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    const auto found = clientsByHandle.find(handle);
    if (found != clientsByHandle.end()) {
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerInvalidate: uvClient=" << handle);
        const std::shared_ptr<UVClientHandler>& client = *found->second.at;
        const bool newlyMarked = !client->IsMarkedForDelete();
        client->PrepareForDelete();
        if (newlyMarked) {
            if (client->CountRequests() == 0) {
                closedWithoutIds.push_back(client);
            } else {
                closedWithIds.push_back(client);
            }
        }
    } else {
        KVO_LOG_WARNING(kLogger, "MessageHandler.ClientInvalidate: FAILED to erase uvClient=" << handle);
    }
    KVO_LOG_INFO(kLogger, "MessageHandler.ClientInvalidate: uvClientHandlers.size=" << uvClientHandlers.size()
                                                                                    << "  uvINVALIDClientHandlers.size="
                                                                                    << uvINVALIDClientHandlers.size());
}

// Records leave the live list in two steps: parked by one call, released
// (with the keep-alive of their handle) by the next.
void MessageHandler::ClientHandlerCloseInvalid() {
    // Each with its peer's name, which its expiry is charged to.
    std::vector<std::pair<std::string, std::string>> expiredKeys;
    {
        // Expired keys are only collected under clientsMutex. Their jobs are stopped after it is
        // released, because StopJobsOfExpiredClient takes requestsMutex, which the lock order puts
        // before clientsMutex.
        std::lock_guard<std::recursive_mutex> lock(clientsMutex);
        // Every read ends with this pass.
        KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerCloseInvalid: uvClientHandlers.size="
                                  << uvClientHandlers.size()
                                  << "  uvINVALIDClientHandlers.size=" << uvINVALIDClientHandlers.size());

        int countErased = 0;
        // This empties what the previous call parked; records parked below stay in this list until
        // the next call.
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

        // Records unmarked or replaced under their handle since marking fail StillClosed and are
        // skipped, and the list is cleared either way.
        for (const auto& client : closedWithoutIds) {
            if (StillClosed(client)) ParkClient(client);
        }
        closedWithoutIds.clear();
        // Marked in order, so the first whose mark has not run out ends the walk.
        while (!closedWithIds.empty()) {
            const std::shared_ptr<UVClientHandler> client = closedWithIds.front();
            if (StillClosed(client)) {
                const bool expired = client->MarkedForDeleteExpired();
                // A record whose ids are now gone is parked even if its mark has time left; one
                // that still has ids and time left stops the walk, and everything behind it waits.
                if (client->CountRequests() != 0 && !expired) break;
                ParkClient(client);
                // A later connection of the same client still speaks for its jobs.
                const std::string& key = client->GetClientKey();
                // Jobs are stopped only for a record whose mark ran out, that had a key and whose
                // key no live record still holds. ForgetLiveClient has just dropped this record
                // from clientsByKey, so count 0 means none remains.
                if (expired && !key.empty() && clientsByKey.count(key) == 0)
                    expiredKeys.emplace_back(key, client->PeerCharge());
            }
            closedWithIds.pop_front();
        }
    }
    for (const auto& [key, peer] : expiredKeys) StopJobsOfExpiredClient(key, peer);
}

bool MessageHandler::ClientReleaseDue() {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    // Anything parked or closed without ids is always work.
    if (!uvINVALIDClientHandlers.empty() || !closedWithoutIds.empty()) return true;
    if (closedWithIds.empty()) return false;
    const auto& oldest = closedWithIds.front();
    // Only the front of closedWithIds is checked, because the walk in ClientHandlerCloseInvalid
    // stops at the first record it cannot park.
    return !StillClosed(oldest) || oldest->CountRequests() == 0 || oldest->MarkedForDeleteExpired();
}

bool MessageHandler::StillClosed(const std::shared_ptr<UVClientHandler>& client) const {
    // A record counts only while marked and still the one registered under its handle; a newer
    // record reusing the handle makes the old one fail IsRegistered.
    return client->IsMarkedForDelete() && IsRegistered(*client);
}

void MessageHandler::ParkClient(const std::shared_ptr<UVClientHandler>& client) {
    const kvo::log::ChargeScope charged(client->PeerCharge());
    KVO_LOG_INFO(kLogger, "MessageHandler.ClientHandlerCloseInvalid: B found one to close  uvClient="
                              << client->GetHandle() << "  countRequests=" << client->CountRequests()
                              << "  uvClientHandlers.size=" << uvClientHandlers.size()
                              << "  uvINVALIDClientHandlers.size=" << uvINVALIDClientHandlers.size());
    // The iterator is read before ForgetLiveClient erases the handle's index entry. splice then
    // moves the node to the parked list without copying the record.
    const auto at = clientsByHandle.at(client->GetHandle()).at;
    ForgetLiveClient(client);
    uvINVALIDClientHandlers.splice(uvINVALIDClientHandlers.end(), uvClientHandlers, at);
}

// Nobody can hear these jobs any more, and a stream job would never end.
void MessageHandler::StopJobsOfExpiredClient(const std::string& clientKey, const std::string& peerCharge) {
    // Called without clientsMutex held. Queued requests of the key are taken out and discarded
    // with no reply; only their number is logged, and running jobs are stopped through the
    // pipeline pool.
    const kvo::log::ChargeScope charged(peerCharge);
    std::size_t dropped = 0;
    {
        std::lock_guard lock(requestsMutex);
        dropped = listRequests.takeAll(clientKey).size();
    }
    KVO_LOG_WARNING(kLogger, "MessageHandler.ClientHandlerCloseInvalid: clientKey="
                                 << keyForLog(clientKey) << "  gone for ten minutes without a reconnect, dropping "
                                 << dropped << " queued requests and stopping its jobs");
    PipelinePool::Instance().StopRunningPipelines(clientKey);
}

void MessageHandler::IndexClientKey(UVClientHandler& client) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    // A record already parked, or replaced under its handle, is not indexed.
    if (!IsRegistered(client)) return;
    // The list's own shared_ptr is stored, so ForgetLiveClient can later find it by pointer in
    // this vector.
    clientsByKey[client.GetClientKey()].push_back(*clientsByHandle.at(client.GetHandle()).at);
}

// clientsMutex held by the caller. An emptied key vector is erased, so a key present in
// clientsByKey always has at least one live record.
void MessageHandler::ForgetLiveClient(const std::shared_ptr<UVClientHandler>& client) {
    clientsByHandle.erase(client->GetHandle());
    const auto keyed = clientsByKey.find(client->GetClientKey());
    if (keyed == clientsByKey.end()) return;
    std::erase(keyed->second, client);
    if (keyed->second.empty()) clientsByKey.erase(keyed);
}

// Lookups: the first unmarked match in creation order wins; when every match
// is marked, the last marked one counts.
bool MessageHandler::IsRegistered(const UVClientHandler& client) const {
    // Compares addresses, so a newer record under the same handle does not count as this one.
    const auto found = clientsByHandle.find(client.GetHandle());
    return found != clientsByHandle.end() && found->second.at->get() == &client;
}

std::shared_ptr<UVClientHandler> MessageHandler::ClientHandlerFind(ClientHandle handle) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    // A marked record is still returned, with a log line; callers decide what marked means for
    // them.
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
        // Each candidate is ranked by its creation number from clientsByHandle.
        const auto placeOf = [this](const auto& client) { return clientsByHandle.at(client->GetHandle()).place; };
        for (const auto& client : keyed->second) {
            // Each record's key is checked again against clientKey before it can win.
            if (!client->MatchesClientKey(clientKey)) continue;
            auto& best = client->IsMarkedForDelete() ? lastMarked : firstUnmarked;
            // Among unmarked records the lowest place wins, among marked the highest. With places
            // 3 marked, 5 and 7 unmarked, 5 is returned; with 3 and 7 both marked, 7 is returned
            // when allowMarkedForDelete, else null.
            const bool better = !best || (client->IsMarkedForDelete() ? placeOf(client) > placeOf(best)
                                                                      : placeOf(client) < placeOf(best));
            if (better) best = client;
        }
    }
    if (firstUnmarked) return firstUnmarked;
    if (lastMarked) {
        // Every reply of a stream whose client has gone comes this way.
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
    // Walks the live list, which is in creation order since records are only appended or spliced
    // out. The first unmarked keyless record holding the id wins; otherwise the last marked one
    // does.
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
