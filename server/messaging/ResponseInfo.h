// The record of one reply waiting for the sender thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/messaging/RequestInfo.h"

// One reply queued for the sender thread.
struct ResponseInfo {
    std::string msgType = "~";
    std::string clientKey = "~";
    int32_t requestID = -1;
    nlohmann::json payload;
    std::shared_ptr<RequestInfo> requestInfo;
    std::string charge;  // whom the sender's lines for it are charged to
};
