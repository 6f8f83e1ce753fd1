// The "request" messages: key check, decoding and posting to the workers.
#include <exception>

#include "kvo/log/charge.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/jobs/pipelineTypes.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/clientMessageForLog.h"
#include "server/messaging/requestDecoding.h"

static const char* const kLogger = "root";

// Runs on the sender's connection loop and holds no lock of its own: the key check and the
// post each take theirs, never both at once.
void MessageHandler::MessageBuilderRequest(const nlohmann::json& message, ClientHandle /*sender*/) {
    try {
        RequestHeader header;
        if (!readRequestHeader(message, header)) return;

        // Replies are addressed by this key, so it must name a live
        // connection, though not necessarily the one the message came on.
        if (!ClientHandlerFind(header.clientKey, false)) {
            KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderRequest: FAILED to validate clientKey="
                                       << keyForLog(header.clientKey) << "  json=" << clientMessageForLog(message));
            return;
        }

        const DecodedRequest decoded = decodeRequest(message, header, this);
        if (decoded.status == RequestDecodeStatus::Decoded) {
            decoded.request->charge = kvo::log::currentCharge();
            const bool cancel = decoded.request->pipelineType == kPipelineTypeCancel;
            if (decoded.request->pipelineType == kPipelineTypePing) {
                AnswerPing(decoded.request);
                return;
            }
            PostRequestInfo(decoded.request);
            if (cancel) KVO_LOG_INFO(kLogger, "MessageHandler.MessageBuilderRequest: cancel request posted");
        } else if (decoded.status == RequestDecodeStatus::InvalidDetectionType) {
            AnswerUnserved(header.clientKey, header.requestID, "Invalid detection type");
        }
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderRequest: ERROR exception e="
                                   << kvo::log::clientTextForLog(e.what()));
    } catch (...) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderRequest: ERROR unknown exception");
    }
}
