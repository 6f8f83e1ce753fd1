// How a log line shows text a client sent.
#include "server/messaging/clientTextForLog.h"

#include "kvo/log/log.hpp"
#include "server/messaging/jsonText.h"

std::string clientTextForLog(std::string_view text) {
    // Text up to 200 bytes is returned whole; a 5000-byte text becomes its first bytes, cut by
    // textStart, followed by " ... (5000 bytes)".
    if (text.size() <= kClientTextLogBytes) return std::string(text);
    return std::string(kvo::log::textStart(text, kClientTextLogBytes)) + " ... (" + std::to_string(text.size()) +
           " bytes)";
}

std::string clientMessageForLog(const nlohmann::json& message) { return clientTextForLog(compactJson(message)); }
