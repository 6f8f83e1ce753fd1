#include "MessageHandler.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

void MessageHandler::MessageBuilderClient(const nlohmann::json& message) {
    // Client messages (connect, reconnect, queries) are answered once key handling lands.
    KVO_LOG_WARNING(kLogger, "MessageHandler.MessageBuilderClient: not served yet, dropped  requestID="
                                 << message.value("requestid", -1));
}
