#include "MessageHandler.h"
#include "ProtocolConstants.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

void setStatusFailed(nlohmann::json& payload, const std::string& msg) {
    payload[protocol::kStatus] = protocol::kFailed;
    payload["result"]["msg"] = msg;
}

bool MessageHandler::SendClientMessage(const std::string& msgType, const std::string& clientKey, int32_t requestID,
                                       const nlohmann::json& payload, std::shared_ptr<RequestInfo> requestInfo) {
    (void)requestInfo;
    if (msgType != protocol::kFrame && msgType != protocol::kProgress && msgType != protocol::kObject) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.SendClientMessage: UNKNOWN msgType=" << msgType);
        return false;
    }
    nlohmann::json envelope = {{protocol::kMsgType, msgType}, {protocol::kRequestID, requestID}, {msgType, payload}};
    return WriteClientMessage(clientKey, requestID,
                              envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

bool MessageHandler::WriteClientMessage(const std::string& clientKey, int32_t requestID, const std::string& text) {
    std::lock_guard lock(clientsMutex);
    std::shared_ptr<UVClientHandler> client = ClientHandlerFind(clientKey, false);
    if (!client && clientKey == kSecretNoClientKey) {
        KVO_LOG_INFO(kLogger,
                     "MessageHandler.WriteClientMessage: ClientHandlerFind try ClientHandlerFindNoKey for kSecretNoClientKey");
        client = ClientHandlerFindNoKey(requestID);
    }
    if (!client) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.WriteClientMessage: ClientHandlerFind FAILED  jsonMessage=" << text);
        return false;
    }
    if (!jsonSchemaValidator || !jsonSchemaValidator->Validate(text)) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.WriteClientMessage: jsonSchemaValidator.Validate FAILED for msgAsString="
                                   << text);
        return false;
    }
    KVO_LOG_DETAIL(kLogger, "MessageHandler.WriteClientMessage: uvClient=" << client->GetHandle()
                                                                           << "  msgAsString=" << text);
    writeCallback(client->GetHandle(), text.data(), text.size());
    return true;
}

bool MessageHandler::PostResponseInfo(std::shared_ptr<ResponseInfo> response) {
    std::lock_guard lock(responsesMutex);
    listResponses.push_back(std::move(response));
    return true;
}
