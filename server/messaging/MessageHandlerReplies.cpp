// The hub's reply path: envelopes, subscriptions, frame batches and the sender thread.
#include <algorithm>

#include "kvo/log/charge.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/ProtocolConstants.h"
#include "server/messaging/clientMessageForLog.h"
#include "server/messaging/jsonText.h"
#include "server/messaging/oversizeReplies.h"
#include "server/messaging/transportLimits.h"

// Builds reply envelopes and delivers them to client connections. SendClientMessage wraps a
// payload as msgType, requestID and a member named by msgType, then hands it to
// WriteClientMessage. WriteClientMessage asks the request's subscription how many to group: 0
// drops the message, 1 writes it at once, and any other count buffers "frame" messages per client,
// request and type in mapMessageBatches. Buffered frames go out as "framebatch" messages when the
// count is reached, when the next frame would overflow kMaxClientTextBytes, or on
// FlushClientMessages. Every write passes WriteToClient, which replaces oversize text, validates
// it against the schema and rechecks registration under clientsMutex before writeCallback.
static const char* const kLogger = "root";

// A writer of replies, as its log lines name it.
struct ReplyWriter {
    // Used as the prefix of the log lines for its write path.
    const char* name;
};

namespace {

const ReplyWriter kWriteClientMessage{"MessageHandler.WriteClientMessage"};
const ReplyWriter kGroupAndSend{"MessageHandler.GroupAndSendMessageBatch"};

// Gives -1 when the message has no request ID.
int32_t requestIdOf(const nlohmann::json& message) { return message.value(protocol::kRequestID, -1); }

// The frames array starts empty; splitFrameBatch copies this shape for each run.
nlohmann::json emptyFrameBatch(int32_t requestID) {
    return {{protocol::kFrameBatch, nlohmann::json::array()},
            {protocol::kMsgType, protocol::kFrameBatch},
            {protocol::kRequestID, requestID}};
}

// Bytes of a "framebatch" message besides its frames, line feed included.
std::size_t frameBatchOverhead(int32_t requestID) { return compactJson(emptyFrameBatch(requestID)).size() + 1; }

// Frames of one grouped batch cut into runs whose "framebatch" text stays
// within the transport's limit, oldest first. A frame too large on its own
// still goes alone, and WriteToClient reports it as it would a lone "frame".
std::vector<nlohmann::json> splitFrameBatch(const nlohmann::json& frames, int32_t requestID) {
    // Example: with a limit of 100, overhead 40 and three frames of 30 bytes, the first run
    // reaches 70. The second frame would add 31 (comma included) to make 101, so the run is cut.
    // The same happens again, giving three one-frame batches. Overhead counts the line feed that
    // WriteToClient's size check also sees.
    const nlohmann::json empty = emptyFrameBatch(requestID);
    const std::size_t overhead = frameBatchOverhead(requestID);

    std::vector<nlohmann::json> batches;
    nlohmann::json current = empty;
    std::size_t size = overhead;
    for (const auto& frame : frames) {
        const std::size_t frameSize = compactJson(frame).size();
        // Every frame after the first in a run adds one comma byte.
        const std::size_t added = frameSize + (current[protocol::kFrameBatch].empty() ? 0 : 1);
        // An empty run is never cut, so a frame over the limit on its own still forms a run.
        if (!current[protocol::kFrameBatch].empty() && size + added > kMaxClientTextBytes) {
            batches.push_back(std::move(current));
            current = empty;
            size = overhead;
            current[protocol::kFrameBatch].push_back(frame);
            size += frameSize;
            continue;
        }
        current[protocol::kFrameBatch].push_back(frame);
        size += added;
    }
    // No frames give no batches.
    if (!current[protocol::kFrameBatch].empty()) batches.push_back(std::move(current));
    return batches;
}

}  // namespace

// operator[] creates result if it is absent and keeps any other members it already has.
void setStatusFailed(nlohmann::json& payload, const std::string& msg) {
    payload[protocol::kStatus] = protocol::kFailed;
    payload["result"]["msg"] = msg;
}

int32_t getSubscribedCount(const nlohmann::json& envelope, const std::shared_ptr<RequestInfo>& requestInfo) {
    // Without request info the message is sent once, as if subscribed with 1.
    if (!requestInfo) return 1;
    return requestInfo->getSubscribedCount(envelope.value(protocol::kMsgType, std::string()));
}

void MessageHandler::SendClientMessage(const std::string& msgType, const std::string& clientKey, int32_t requestID,
                                       const nlohmann::json& payload, std::shared_ptr<RequestInfo> requestInfo) {
    // Only these three types are sent; any other is logged and dropped.
    if (msgType != protocol::kFrame && msgType != protocol::kProgress && msgType != protocol::kObject) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.SendClientMessage: UNKNOWN msgType=" << msgType);
        return;
    }
    nlohmann::json envelope = nlohmann::json::object();
    envelope[protocol::kMsgType] = msgType;
    envelope[protocol::kRequestID] = requestID;
    envelope[msgType] = payload;
    WriteClientMessage(envelope, clientKey, requestInfo);
}

// Only queues a ResponseInfo on listResponses under responsesMutex. Its charge comes from the
// request, or from the calling thread when there is none.
void MessageHandler::PostResponseInfo(const std::string& msgType, const std::string& clientKey, int32_t requestID,
                                      const nlohmann::json& payload, std::shared_ptr<RequestInfo> requestInfo) {
    auto response = std::make_shared<ResponseInfo>();
    response->msgType = msgType;
    response->clientKey = clientKey;
    response->requestID = requestID;
    response->payload = payload;
    response->requestInfo = std::move(requestInfo);
    response->charge = response->requestInfo ? response->requestInfo->charge : kvo::log::currentCharge();
    std::lock_guard lock(responsesMutex);
    listResponses.push_back(std::move(response));
}

void MessageHandler::WriteClientMessage(const std::string& text, const std::string& clientKey,
                                        const std::shared_ptr<RequestInfo>& requestInfo) {
    // Parsed with exceptions off; bad text is logged and dropped.
    nlohmann::json envelope = nlohmann::json::parse(text, nullptr, false);
    if (envelope.is_discarded()) {
        KVO_LOG_ERROR(kLogger, "MessageHandler::WriteClientMessage: incoming message BAD JSON  clientMessage="
                                   << kvo::log::clientTextForLog(text));
        return;
    }
    WriteClientMessage(envelope, clientKey, requestInfo);
}

void MessageHandler::WriteClientMessage(const nlohmann::json& envelope, const std::string& clientKey,
                                        const std::shared_ptr<RequestInfo>& requestInfo) {
    const int32_t subscribedCount = getSubscribedCount(envelope, requestInfo);
    // A count of 0 means the type is not subscribed, so the message is dropped.
    if (subscribedCount == 0) return;

    // Only "frame" messages are grouped; any other type goes out at once
    // whatever batch size it was subscribed with.
    if (subscribedCount != 1 && envelope.value(protocol::kMsgType, std::string()) == protocol::kFrame) {
        KVO_LOG_DETAIL(kLogger, "MessageHandler.WriteClientMessage: subscribedCount="
                                    << subscribedCount << "  jsonMessage="
                                    << kvo::log::clientTextForLog(compactJson(envelope), kvo::log::kMaxTextBytes));
        AddAndSendMessageBatch(envelope, clientKey, subscribedCount);
        return;
    }

    const std::string text = compactJson(envelope);
    KVO_LOG_DETAIL(kLogger, "MessageHandler.WriteClientMessage: 1==subscribedCount  jsonMessage="
                                << kvo::log::clientTextForLog(text, kvo::log::kMaxTextBytes));
    std::shared_ptr<UVClientHandler> client;
    {
        // The schema check runs between the lookup and the write, without
        // the registry lock.
        std::lock_guard lock(clientsMutex);
        client = ClientHandlerFind(clientKey, false);
        // Only kSecretNoClientKey falls back to a lookup by the envelope's request ID.
        if (!client && clientKey == kSecretNoClientKey) {
            KVO_LOG_INFO(kLogger,
                         "MessageHandler.WriteClientMessage: ClientHandlerFind try ClientHandlerFindNoKey for "
                         "kSecretNoClientKey");
            client = ClientHandlerFindNoKey(envelope.value(protocol::kRequestID, -1));
        }
    }
    if (!client) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.WriteClientMessage: ClientHandlerFind FAILED  jsonMessage="
                                     << kvo::log::clientTextForLog(text));
        return;
    }
    WriteToClient(*client, envelope, text + "\n", kWriteClientMessage);
}

// Bypasses subscriptions and batching: one progress message to a connection found by handle.
// Returns false when the handle is not found or the write is refused.
bool MessageHandler::ReplyToConnection(ClientHandle connection, int32_t requestID, const nlohmann::json& payload) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope[protocol::kMsgType] = protocol::kProgress;
    envelope[protocol::kRequestID] = requestID;
    envelope[protocol::kProgress] = payload;
    std::lock_guard lock(clientsMutex);
    const std::shared_ptr<UVClientHandler> client = ClientHandlerFind(connection);
    if (!client) return false;
    return WriteToClient(*client, envelope, compactJson(envelope) + "\n", kWriteClientMessage);
}

bool MessageHandler::WriteToClient(const UVClientHandler& client, const nlohmann::json& message,
                                   const std::string& text, const ReplyWriter& writer) {
    if (text.size() > kMaxClientTextBytes) {
        // The request still hears why, and still ends with a final progress.
        const std::vector<nlohmann::json> replacements = oversizeReplacements(message, text.size());
        KVO_LOG_ERROR(kLogger, writer.name << ": ERROR  MESSAGE TOO LARGE sizeData=" << text.size()
                                           << "  msgtype=" << message.value(protocol::kMsgType, std::string())
                                           << "  requestid=" << requestIdOf(message) << "  sending instead "
                                           << clientMessageForLog(replacements.front()));
        for (const nlohmann::json& replacement : replacements) {
            WriteToClient(client, replacement, compactJson(replacement) + "\n", writer);
        }
        return false;
    }
    // A missing validator counts as a failed check, so nothing is written.
    if (!jsonSchemaValidator || !jsonSchemaValidator->ValidateValue(message, text)) {
        KVO_LOG_ERROR(kLogger, writer.name << ": jsonSchemaValidator.Validate FAILED for msgAsString="
                                           << kvo::log::clientTextForLog(text));
        return false;
    }
    std::lock_guard lock(clientsMutex);
    // Found before the check, the record may have left the registry since:
    // its connection is gone, and no reply goes to a dropped connection.
    if (!IsRegistered(client)) {
        KVO_LOG_WARNING(kLogger,
                        writer.name << ": ClientHandlerFind FAILED  jsonMessage=" << kvo::log::clientTextForLog(text));
        return false;
    }
    KVO_LOG_DETAIL(kLogger, writer.name << ": uvClient=" << client.GetHandle() << "  msgAsString="
                                        << kvo::log::clientTextForLog(text, kvo::log::kMaxTextBytes));
    // The text passed in carries its trailing line feed; callers append it.
    writeCallback(client.GetHandle(), text.data(), text.size());
    return true;
}

// Called for "frame" envelopes only; returns how many frames were written. Example: with overhead
// 40 and a limit of 100, a batch already holding 50 bytes and a new 20-byte frame (21 with its
// comma) gives 111. The held frames go first, and the new frame starts the next batch.
int32_t MessageHandler::AddAndSendMessageBatch(const nlohmann::json& envelope, const std::string& clientKey,
                                               int32_t subscribedCount) {
    KVO_LOG_DETAIL(kLogger, "MessageHandler.AddAndSendMessageBatch: subscribedCount="
                                << subscribedCount << "  jsonMessage="
                                << kvo::log::clientTextForLog(compactJson(envelope), kvo::log::kMaxTextBytes));
    std::lock_guard lock(requestsMutex);
    const int32_t requestID = envelope.value(protocol::kRequestID, -1);
    std::shared_ptr<MessageBatch> batch =
        FindMessageBatch(clientKey, requestID, envelope.value(protocol::kMsgType, std::string()));
    // A batch holds no more frames than one message carries, whatever size
    // was asked for: what it holds goes out before a frame that would not fit.
    const std::size_t frameBytes = compactJson(envelope.value(protocol::kFrame, nlohmann::json())).size() + 1;
    int32_t sent = 0;
    if (!batch->frames.empty() &&
        frameBatchOverhead(requestID) + batch->frameBytes + frameBytes > kMaxClientTextBytes) {
        sent = GroupAndSendMessageBatch(clientKey, *batch);
    }
    batch->frames.push_back(envelope);
    batch->frameBytes += frameBytes;
    // A negative size compares as huge: such a batch leaves when full or with the flush.
    if (batch->frames.size() < static_cast<std::size_t>(static_cast<uint32_t>(subscribedCount))) return sent;
    return sent + GroupAndSendMessageBatch(clientKey, *batch);
}

// Creates the request's map entry or the type's batch on a miss, logging each, so it never returns
// null.
std::shared_ptr<MessageHandler::MessageBatch> MessageHandler::FindMessageBatch(const std::string& clientKey,
                                                                               int32_t requestID,
                                                                               const std::string& msgType) {
    std::lock_guard lock(requestsMutex);
    auto& requestBatches = mapMessageBatches[{clientKey, requestID}];
    if (!requestBatches) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.FindMessageBatch: NOT FOUND requestID=" << requestID);
        requestBatches = std::make_shared<RequestBatches>();
    }
    auto& batch = (*requestBatches)[msgType];
    if (!batch) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.FindMessageBatch: NOT FOUND msgType=" << msgType);
        batch = std::make_shared<MessageBatch>();
    }
    KVO_LOG_DETAIL(kLogger, "MessageHandler.FindMessageBatch: return mapMessageBatches."
                                << msgType << ".size=" << batch->frames.size());
    return batch;
}

// The type comes from the first held envelope. Each frame member is moved out, and then the held
// list and its byte count are cleared. It returns 0 without grouping when nothing is held or the
// type is not "frame"; a non-frame batch is left as it was.
int32_t MessageHandler::GroupMessageBatch(MessageBatch& batch, nlohmann::json& grouped, int32_t& requestID) {
    KVO_LOG_DETAIL(kLogger, "MessageHandler.GroupMessageBatch: msgBatch.size=" << batch.frames.size());
    if (batch.frames.empty()) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.GroupMessageBatch: NO MESSAGES msgBatch.size=" << batch.frames.size());
        return 0;
    }
    const nlohmann::json& first = batch.frames.front();
    const std::string msgType = first.value(protocol::kMsgType, std::string());
    requestID = first.value(protocol::kRequestID, -1);
    grouped = nlohmann::json::object();
    grouped[protocol::kRequestID] = requestID;
    if (msgType != protocol::kFrame) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.GroupMessageBatch: UNKNOWN msgType=" << msgType);
        return 0;
    }
    grouped[protocol::kMsgType] = protocol::kFrameBatch;
    nlohmann::json frames = nlohmann::json::array();
    for (auto& message : batch.frames) frames.push_back(std::move(message[protocol::kFrame]));
    grouped[protocol::kFrameBatch] = std::move(frames);
    const auto count = static_cast<int32_t>(batch.frames.size());
    batch.frames.clear();
    batch.frameBytes = 0;
    return count;
}

// Returns only frames in parts that WriteToClient accepted. The batch is already emptied by
// grouping, so frames for a client that is gone are dropped.
int32_t MessageHandler::GroupAndSendMessageBatch(const std::string& clientKey, MessageBatch& batch) {
    nlohmann::json grouped;
    int32_t requestID = -1;
    const int32_t count = GroupMessageBatch(batch, grouped, requestID);
    if (count < 1) {
        KVO_LOG_WARNING(
            kLogger, "MessageHandler.GroupAndSendMessageBatch: QUIT for GroupMessageBatch msgCountGrouped=" << count);
        return 0;
    }
    std::lock_guard lock(clientsMutex);
    std::shared_ptr<UVClientHandler> client = ClientHandlerFind(clientKey, false);
    if (!client) {
        KVO_LOG_WARNING(kLogger, "MessageHandler.GroupAndSendMessageBatch: ClientHandlerFind FAILED clientKey="
                                     << keyForLog(clientKey));
        return 0;
    }
    int32_t sent = 0;
    for (const auto& part : splitFrameBatch(grouped[protocol::kFrameBatch], requestID)) {
        if (WriteToClient(*client, part, compactJson(part) + "\n", kGroupAndSend)) {
            sent += static_cast<int32_t>(part[protocol::kFrameBatch].size());
        }
    }
    return sent;
}

// Sends every type's held frames, then erases the client and request entry so later frames start
// fresh batches. The final log shows the number of message types, not frames.
void MessageHandler::FlushClientMessages(const std::string& clientKey, int32_t requestID) {
    std::lock_guard lock(requestsMutex);
    KVO_LOG_INFO(kLogger, "MessageHandler.FlushClientMessages: requestID=" << requestID);
    auto found = mapMessageBatches.find({clientKey, requestID});
    if (found == mapMessageBatches.end()) {
        KVO_LOG_INFO(kLogger, "MessageHandler.FlushClientMessages: NOT FOUND requestID=" << requestID);
        return;
    }
    for (auto& [msgType, batch] : *found->second) GroupAndSendMessageBatch(clientKey, *batch);
    KVO_LOG_INFO(kLogger, "MessageHandler.FlushClientMessages: sent mapMessageBatches.size=" << found->second->size());
    mapMessageBatches.erase(found);
}
