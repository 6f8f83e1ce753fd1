// Decoding "request" messages into request records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/messaging/RequestInfo.h"

class MessageHandler;

// What a "request" message must carry before its key can be checked.
struct RequestHeader {
    int32_t requestID = 0;
    std::string msgType;
    std::string requestType;
    std::string clientKey;
};

// False, with the refusal logged, when a field is missing or of the wrong kind.
bool readRequestHeader(const nlohmann::json& message, RequestHeader& header);

enum class RequestDecodeStatus {
    Decoded,
    UnknownType,
    Refused,               // a parameter missing or of the wrong kind, or any other failure
    InvalidDetectionType,  // the only refusal the client is told about
};

struct DecodedRequest {
    RequestDecodeStatus status = RequestDecodeStatus::Refused;
    std::shared_ptr<RequestInfo> request;  // set only when Decoded
};

// Builds the record of a message whose header was read and whose key was
// validated; logs the decoded request or its refusal. Never throws.
DecodedRequest decodeRequest(const nlohmann::json& message, const RequestHeader& header, MessageHandler* hub);
