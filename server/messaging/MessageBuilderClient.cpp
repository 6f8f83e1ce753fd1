#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/ProtocolConstants.h"
#include "server/messaging/generateUUID.h"
#include "server/messaging/jsonText.h"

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

nlohmann::json complete(nlohmann::json result) {
    return {{protocol::kStatus, protocol::kComplete}, {"result", std::move(result)}};
}

}  // namespace

void MessageHandler::MessageBuilderClient(const nlohmann::json& message) {
    const std::string json = compactJson(message);
    KVO_LOG_INFO(kLogger, "MessageHandler.MessageBuilderClient: json=" << json);

    const auto id = message.find(protocol::kRequestID);
    const auto type = message.find(protocol::kMsgType);
    if (id == message.end() || type == message.end() || !id->is_number_integer() || !type->is_string()) {
        KVO_LOG_ERROR(kLogger,
                      "MessageHandler.MessageBuilderClient: incoming message BAD requestID or type  json=" << json);
        return;
    }
    const auto requestID = id->get<int32_t>();
    std::string requestType;
    if (!readRequestType(message, requestType)) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderClient: incoming message BAD requestType  json=" << json);
        return;
    }
    KVO_LOG_INFO(kLogger,
                 "MessageHandler.MessageBuilderClient: requestID=" << requestID << "  requestType=" << requestType);

    // Held to the end, reply included, so the registry cannot change between
    // a lookup and the change that follows it.
    std::lock_guard lock(clientsMutex);
    auto fail = [&](const std::string& msg) {
        nlohmann::json payload = nlohmann::json::object();
        setStatusFailed(payload, msg);
        SendClientMessage(protocol::kProgress, kSecretNoClientKey, requestID, payload, nullptr);
    };

    if (requestType == protocol::kConnect) {
        const std::string key = generateUUID();
        std::shared_ptr<UVClientHandler> sender = ClientHandlerFindNoKey(requestID);
        if (!sender) {
            fail("No clients available for reconnect");
            KVO_LOG_ERROR(kLogger,
                          "MessageHandler.MessageBuilderClient: Connect - NO matching UVClientHandler with NO "
                          "clientKey and requestID="
                              << requestID << "  json=" << json);
            return;
        }
        if (!sender->SetClientKey(key, false)) {
            fail("No matching client key");
            KVO_LOG_ERROR(
                kLogger,
                "MessageHandler.MessageBuilderClient: Connect - NO matching UVClientHandler.SetClientKey FAILED  json="
                    << json);
            return;
        }
        SendClientMessage(protocol::kProgress, key, requestID, complete({{protocol::kClientKey, key}}), nullptr);
        return;
    }

    if (requestType != protocol::kReconnect && requestType != protocol::kQueryRequests &&
        requestType != protocol::kQueryCapabilities) {
        KVO_LOG_ERROR(kLogger,
                      "MessageHandler.MessageBuilderClient: UNKNOWN requestType=" << requestType << "  json=" << json);
        return;
    }
    std::string key;
    if (!readClientKey(message, key)) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderClient: incoming message BAD clientkey  json=" << json);
        return;
    }

    if (requestType == protocol::kReconnect) {
        std::shared_ptr<UVClientHandler> previous = ClientHandlerFind(key, false);
        if (!previous) previous = ClientHandlerFind(key, true);
        if (!previous) {
            fail("No matching client key to reconnect");
            KVO_LOG_ERROR(kLogger,
                          "MessageHandler.MessageBuilderClient: Reconnect - NO matching UVClientHandler  clientKey="
                              << keyForLog(key) << "  requestID=" << requestID << "  json=" << json);
            return;
        }
        std::shared_ptr<UVClientHandler> sender = ClientHandlerFindNoKey(requestID);
        if (!sender) {
            fail("No clients available for reconnect");
            KVO_LOG_ERROR(
                kLogger,
                "MessageHandler.MessageBuilderClient: Connect - NO matching ClientHandlerFindNoKey  json=" << json);
            return;
        }
        if (!sender->SetClientKey(key, true)) {
            fail("No matching client key to reconnect");
            KVO_LOG_ERROR(
                kLogger,
                "MessageHandler.MessageBuilderClient: Connect - NO matching UVClientHandler.SetClientKey FAILED  json="
                    << json);
            return;
        }
        sender->CopyRequests(previous);
        ClientHandlerInvalidate(previous->GetHandle());
        SendClientMessage(protocol::kProgress, key, requestID, complete({{protocol::kClientKey, key}}), nullptr);
        return;
    }

    if (requestType == protocol::kQueryRequests) {
        std::shared_ptr<UVClientHandler> holder = ClientHandlerFind(key, false);
        if (!holder) {
            fail("No matching client key");
            KVO_LOG_ERROR(kLogger,
                          "MessageHandler.MessageBuilderClient: QueryRequests - NO matching UVClientHandler  clientKey="
                              << keyForLog(key) << "  requestID=" << requestID << "  json=" << json);
            return;
        }
        nlohmann::json requests;
        holder->QueryRequests(requests);
        SendClientMessage(protocol::kProgress, key, requestID,
                          complete({{protocol::kClientKey, key}, {"requests", requests}}), nullptr);
        return;
    }

    SendClientMessage(protocol::kProgress, key, requestID,
                      complete({{"apiversion", kApiVersion},
                                {"vexaversion", getVexaVersion()},
                                {"pipelinecapacity", GetPipelineCapacity()}}),
                      nullptr);
}
