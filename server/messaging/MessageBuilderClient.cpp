// The "client" messages: connect, reconnect and the two queries, one handler each.
#include <map>
#include <optional>
#include <string>

#include "kvo/log/charge.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/ProtocolConstants.h"
#include "server/messaging/clientCharge.h"
#include "server/messaging/clientMessageForLog.h"
#include "server/messaging/generateUUID.h"
#include "server/messaging/jsonInt32.h"
#include "server/messaging/oversizeReplies.h"

static const char* const kLogger = "root";

namespace {

const std::string kApiVersion = "2";

// The text at `path` below the message, or false.
bool readText(const nlohmann::json& message, std::initializer_list<std::string> path, std::string& out) {
    const nlohmann::json* node = &message;
    for (const auto& name : path) {
        if (!node->is_object()) return false;
        const auto found = node->find(name);
        if (found == node->end()) return false;
        node = &*found;
    }
    if (!node->is_string()) return false;
    out = node->get<std::string>();
    return true;
}

bool readRequestType(const nlohmann::json& message, std::string& type) {
    return readText(message, {protocol::kClient, protocol::kRequestType}, type);
}

bool readClientKey(const nlohmann::json& message, std::string& key) {
    return readText(message, {protocol::kClient, protocol::kParams, protocol::kClientKey}, key);
}

// One client message being answered; the caller holds clientsMutex throughout.
struct ClientRequest {
    MessageHandler& hub;
    ClientHandle sender;  // the connection the line came from
    int32_t requestID;
    const std::string& json;  // the message as logged
    std::string key;          // params.clientkey; empty for "connect"
};

nlohmann::json completed(nlohmann::json result) {
    return {{protocol::kStatus, protocol::kComplete}, {"result", std::move(result)}};
}

// A query's answer goes to the connection holding the key it names.
void complete(const ClientRequest& r, const std::string& key, nlohmann::json result) {
    r.hub.SendClientMessage(protocol::kProgress, key, r.requestID, completed(std::move(result)), nullptr);
}

// A key handed out goes to the connection that asked for it, never to
// another one that happens to hold the same request id.
void completeToSender(const ClientRequest& r, nlohmann::json result) {
    r.hub.ReplyToConnection(r.sender, r.requestID, completed(std::move(result)));
}

// The sender may have no key to address the failure by: it goes to the
// sender's connection itself.
void refuse(const ClientRequest& r, const std::string& msg, const std::string& why) {
    nlohmann::json payload = nlohmann::json::object();
    setStatusFailed(payload, msg);
    r.hub.ReplyToConnection(r.sender, r.requestID, payload);
    KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderClient: " << why);
}

std::string keyRequestAndJson(const ClientRequest& r) {
    return "clientKey=" + keyForLog(r.key) + "  requestID=" + std::to_string(r.requestID) + "  json=" + r.json;
}

// The connection that sent the request, now holding `key`; null once the
// failure has been sent (it is gone, or already holds a key).
std::shared_ptr<UVClientHandler> keySender(const ClientRequest& r, const std::string& key, bool reconnect,
                                           const std::string& noSenderWhy, const std::string& keyRefusedMsg) {
    std::shared_ptr<UVClientHandler> sender = r.hub.ClientHandlerFind(r.sender);
    if (!sender) {
        refuse(r, "No clients available for reconnect", noSenderWhy);
        return nullptr;
    }
    if (!sender->SetClientKey(key, reconnect)) {
        refuse(r, keyRefusedMsg, "Connect - NO matching UVClientHandler.SetClientKey FAILED  json=" + r.json);
        return nullptr;
    }
    return sender;
}

void connect(const ClientRequest& r) {
    const std::string key = generateUUID();
    const std::string noSenderWhy =
        "Connect - NO matching UVClientHandler with NO clientKey and requestID=" + std::to_string(r.requestID) +
        "  json=" + r.json;
    if (!keySender(r, key, false, noSenderWhy, "No matching client key")) return;
    completeToSender(r, {{protocol::kClientKey, key}});
}

// The new connection takes over the key and the request ids of the old one,
// open or ended, which accepts nothing more.
void reconnect(const ClientRequest& r) {
    std::shared_ptr<UVClientHandler> previous = r.hub.ClientHandlerFind(r.key, false);
    if (!previous) previous = r.hub.ClientHandlerFind(r.key, true);
    if (!previous) {
        refuse(r, "No matching client key to reconnect",
               "Reconnect - NO matching UVClientHandler  " + keyRequestAndJson(r));
        return;
    }
    // Taking over a key is that key's line, so a flood from the taking
    // address cannot hide it.
    std::optional<kvo::log::ChargeScope> charged;
    if (const auto taker = r.hub.ClientHandlerFind(r.sender))
        charged.emplace(chargeForKey(r.key, taker->PeerAddress()));
    const auto sender = keySender(r, r.key, true, "Connect - NO matching ClientHandlerFindNoKey  json=" + r.json,
                                  "No matching client key to reconnect");
    if (!sender) return;
    sender->CopyRequests(previous);
    r.hub.ClientHandlerInvalidate(previous->GetHandle());
    completeToSender(r, {{protocol::kClientKey, r.key}});
}

void queryRequests(const ClientRequest& r) {
    std::shared_ptr<UVClientHandler> holder = r.hub.ClientHandlerFind(r.key, false);
    if (!holder) {
        refuse(r, "No matching client key", "QueryRequests - NO matching UVClientHandler  " + keyRequestAndJson(r));
        return;
    }
    // Only the newest ids can be listed in one message: the older are counted, never visited.
    nlohmann::json requests;
    holder->QueryRequests(requests, kMostListedRequestIDs);
    nlohmann::json result = {{protocol::kClientKey, r.key}, {"requests", std::move(requests)}};
    fitRequestList(result, r.requestID, static_cast<std::size_t>(holder->CountRequests()));
    complete(r, r.key, std::move(result));
}

void queryCapabilities(const ClientRequest& r) {
    complete(r, r.key,
             {{"apiversion", kApiVersion},
              {"vexaversion", getVexaVersion()},
              {"pipelinecapacity", r.hub.GetPipelineCapacity()}});
}

struct ClientRequestKind {
    void (*handle)(const ClientRequest&);
    bool needsKey;  // params.clientkey must be text
};

// Built on first use: the protocol names are globals of another file.
const std::map<std::string, ClientRequestKind>& clientRequestKinds() {
    static const std::map<std::string, ClientRequestKind> kinds = {
        {protocol::kConnect, {connect, false}},
        {protocol::kReconnect, {reconnect, true}},
        {protocol::kQueryRequests, {queryRequests, true}},
        {protocol::kQueryCapabilities, {queryCapabilities, true}},
    };
    return kinds;
}

}  // namespace

void MessageHandler::MessageBuilderClient(const nlohmann::json& message, ClientHandle sender) {
    const std::string json = clientMessageForLog(message);
    KVO_LOG_INFO(kLogger, "MessageHandler.MessageBuilderClient: json=" << json);

    std::optional<int32_t> requestID;
    const auto id = message.find(protocol::kRequestID);
    const auto type = message.find(protocol::kMsgType);
    if (id != message.end() && type != message.end() && type->is_string()) requestID = jsonInt32(*id);
    if (!requestID) {
        KVO_LOG_ERROR(kLogger,
                      "MessageHandler.MessageBuilderClient: incoming message BAD requestID or type  json=" << json);
        return;
    }
    std::string requestType;
    if (!readRequestType(message, requestType)) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderClient: incoming message BAD requestType  json=" << json);
        return;
    }
    KVO_LOG_INFO(kLogger, "MessageHandler.MessageBuilderClient: requestID=" << *requestID << "  requestType="
                                                                            << kvo::log::clientTextForLog(requestType));

    // Held to the end, reply included, so the registry cannot change between
    // a lookup and the change that follows it.
    std::lock_guard lock(clientsMutex);
    const auto kind = clientRequestKinds().find(requestType);
    if (kind == clientRequestKinds().end()) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderClient: UNKNOWN requestType="
                                   << kvo::log::clientTextForLog(requestType) << "  json=" << json);
        return;
    }
    ClientRequest request{*this, sender, *requestID, json, {}};
    if (kind->second.needsKey && !readClientKey(message, request.key)) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderClient: incoming message BAD clientkey  json=" << json);
        return;
    }
    kind->second.handle(request);
}
