#include "MessageHandler.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

void MessageHandler::MessageBuilderRequest(const nlohmann::json& message) {
    // Requests are decoded and queued once request records land.
    KVO_LOG_WARNING(kLogger, "MessageHandler.MessageBuilderRequest: not served yet, dropped  requestID="
                                 << message.value("requestid", -1));
}
