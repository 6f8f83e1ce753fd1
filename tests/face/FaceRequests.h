// Face job requests as the decoder leaves them, for the face job tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/messaging/RequestInfo.h"

namespace vexa::test {

inline std::shared_ptr<RequestInfo> faceRequest(const std::string& type, const std::string& groupID,
                                                const std::string& dbFaces, std::int32_t requestID = 1,
                                                MessageHandler* hub = nullptr, const std::string& clientKey = "") {
    auto request = std::make_shared<RequestInfo>(type, clientKey, requestID, hub);
    request->setString("groupID", groupID);
    request->setString("dbFaces", dbFaces);
    return request;
}

}  // namespace vexa::test
