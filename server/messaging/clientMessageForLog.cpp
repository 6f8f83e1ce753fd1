// How a log line shows a message a client sent.
#include "server/messaging/clientMessageForLog.h"

#include "kvo/log/clientText.hpp"
#include "server/messaging/jsonText.h"

std::string clientMessageForLog(const nlohmann::json& message) {
    return kvo::log::clientTextForLog(compactJson(message));
}
