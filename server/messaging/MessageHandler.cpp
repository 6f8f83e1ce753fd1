// The hub's life cycle, message dispatch, request queue and worker threads.
#include "server/messaging/MessageHandler.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

#include "kvo/core/environment.hpp"
#include "kvo/log/charge.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/jobs/PipelinePool.h"
#include "server/jobs/PipelineRunner.h"
#include "server/jobs/pipelineTypes.h"
#include "server/messaging/ProtocolConstants.h"
#include "server/messaging/clientMessageForLog.h"
#include "server/messaging/jsonInt32.h"
#include "server/messaging/jsonText.h"

static const char* const kLogger = "root";

// Both registry and queue locks are recursive, so a method holding one may call another that takes
// it again, as FeedData does when it calls ClientHandlerFind under clientsMutex.
std::recursive_mutex clientsMutex;
std::recursive_mutex requestsMutex;

namespace {

// Worker count bounds applied by clampWorkers.
constexpr unsigned long long kMinWorkers = 2;
constexpr unsigned long long kMaxWorkers = 64;
// How long the sender thread sleeps when no reply waits, which also bounds how late it sees
// stopRequested.
constexpr auto kSenderPollInterval = std::chrono::milliseconds(100);
// Closed connections are also released between messages, so a quiet server
// still lets go of them and stops the jobs of clients that never came back.
constexpr auto kReleaseInterval = std::chrono::seconds(1);

// Anything below kMinWorkers or above INT32_MAX falls back to the minimum, and anything above
// kMaxWorkers is cut to it: 0 gives 2, 8 gives 8, 100 gives 64.
unsigned long long clampWorkers(unsigned long long n) {
    if (n < kMinWorkers || n > static_cast<unsigned long long>(INT32_MAX)) return kMinWorkers;
    return n > kMaxWorkers ? kMaxWorkers : n;
}

// "requestid" as int32 and "msgtype" as text, or false.
bool readEnvelope(const nlohmann::json& message, int32_t& requestID, std::string& msgType) {
    // Fails on a non-object, a missing field, a non-string msgtype or an id that jsonInt32
    // rejects; the out-parameters are written only on success.
    if (!message.is_object()) return false;
    auto id = message.find(protocol::kRequestID);
    auto type = message.find(protocol::kMsgType);
    if (id == message.end() || type == message.end() || !type->is_string()) return false;
    const auto checked = jsonInt32(*id);
    if (!checked) return false;
    requestID = *checked;
    msgType = type->get<std::string>();
    return true;
}

}  // namespace

// Joins the threads only when Init succeeded and Wait has not already set stopRequested, so an
// explicit Wait is not repeated here.
MessageHandler::~MessageHandler() {
    if (initialized && !stopRequested) Wait();
}

// Limits and the schema validator come first, so a validator failure returns before any thread
// starts and leaves initialized false. After that it starts one sender thread, `workers` threads
// running LoopMessages and one control thread. It connects the builder signal last, then sets
// initialized.
bool MessageHandler::Init(WriteCallback callback) {
    writeCallback = std::move(callback);

    // The config value is only the default; the environment variable overrides it when set.
    const int32_t configured = configValue(configKeys::kMaxPipelineThreadCount);
    // A negative configured value wraps to a huge one and clamps to the minimum.
    const unsigned long long workers = clampWorkers(kvo::getenv_as_int(
        "VEXA_MAX_PIPELINE_THREAD_COUNT", static_cast<unsigned long long>(static_cast<int64_t>(configured))));
    KVO_LOG_INFO(kLogger,
                 "MessageHandler.Init: VexaVersion=" << getVexaVersion() << "  maxPipelineThreadCount=" << workers);

    // Each limit is floored at 1, so a zero or negative setting still admits one request.
    maxQueuedPerClient = std::max(configValue(configKeys::kMaxQueuedRequestsPerClient), 1);
    maxQueuedInAll.requests = static_cast<std::size_t>(std::max(configValue(configKeys::kMaxQueuedRequests), 1));
    maxQueuedInAll.bytes = static_cast<std::size_t>(std::max(configValue(configKeys::kMaxQueuedBytes), 1));
    jsonSchemaValidator = std::make_shared<JSONSchemaValidator>();
    if (!jsonSchemaValidator->Init()) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.Init: JSONSchemaValidator.Init FAILED");
        return false;
    }

    loopRunner = std::make_shared<PipelineRunner>();
    senderThread = std::make_shared<std::thread>(&MessageHandler::PollForResponses, this);
    for (unsigned long long i = 0; i < workers; ++i) pipelineThreads.emplace_back(&MessageHandler::LoopMessages, this);
    controlThread = std::thread(&MessageHandler::LoopControl, this);
    _signalMessageBuilder.connect([this] { MessageBuilder(); });
    initialized = true;
    return true;
}

// Runs under clientsMutex. It returns true for an uninitialized hub or an unknown handle, meaning
// "do not close"; only a refused append returns false. The connection is queued on the calling
// thread's own dispatch queue.
bool MessageHandler::FeedData(ClientHandle handle, const char* data, std::size_t count) {
    std::lock_guard lock(clientsMutex);
    if (!initialized) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.FeedData: UNINITIALIZED");
        return true;
    }
    std::shared_ptr<UVClientHandler> client = ClientHandlerFind(handle);
    if (!client) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.FeedData: ClientHandlerFind FAILED");
        return true;
    }
    if (!client->AppendData(data, count)) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.FeedData: ERROR  line exceeds "
                                   << kMaxAccumulatorBytes << " bytes, closing uvClient=" << handle);
        return false;
    }
    // A marked connection is queued too, so its refusal is logged.
    if (client->LinesWaiting() > 0) QueueForDispatch(client);
    return true;
}

// signals2 calls its slots on the calling thread, so MessageBuilder runs synchronously on the
// connection loop that raised the signal.
void MessageHandler::SignalMessageBuilder() {
    KVO_LOG_INFO(kLogger, "MessageHandler.SignalMessageBuilder: _signalMessageBuilder");
    _signalMessageBuilder();
}

// Drains the calling loop's dispatch queue one line at a time and routes each message by msgtype.
// When the queue is empty, it ends with a release pass over closed connections.
void MessageHandler::MessageBuilder() {
    for (;;) {
        nlohmann::json message;
        ClientHandle sender = nullptr;
        std::string charge;
        if (!CheckData(message, sender, charge)) {
            // A dropped or refused line must not stall complete lines behind it
            // until the client happens to send more.
            if (CompleteLineWaiting()) continue;
            break;
        }
        // Lives for the rest of the iteration, so everything logged while this message is handled
        // is charged to the line's owner.
        const kvo::log::ChargeScope charged(std::move(charge));

        int32_t requestID = 0;
        std::string msgType;
        if (!readEnvelope(message, requestID, msgType)) {
            KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilder: incoming message BAD requestID/msgType  json="
                                       << clientMessageForLog(message));
            continue;
        }
        KVO_LOG_INFO(kLogger, "MessageHandler.MessageBuilder: requestID=" << requestID << "  msgType="
                                                                          << kvo::log::clientTextForLog(msgType));

        // An exception from one message is logged with its id, and the loop goes on with the next
        // line.
        try {
            if (msgType == protocol::kClient) {
                MessageBuilderClient(message, sender);
            } else if (msgType == protocol::kRequest) {
                MessageBuilderRequest(message, sender);
            } else {
                // Dropped without a reply; the lines behind it are still served.
                KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilder: UNKOWN msgType="
                                           << kvo::log::clientTextForLog(msgType) << "  requestID=" << requestID);
            }
        } catch (const std::exception& e) {
            KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilder: ERROR exception e="
                                       << kvo::log::clientTextForLog(e.what()) << "  requestID=" << requestID);
        }
    }
    KVO_LOG_DETAIL(kLogger, "MessageHandler.MessageBuilder: no json message from CheckData");
    ClientHandlerCloseInvalid();
}

// Serves the calling loop's queued connections in turn, one line each, so a
// busy client cannot keep the others waiting. Parsing and the schema check
// run without the registry lock, so loops handle their lines side by side.
bool MessageHandler::CheckData(nlohmann::json& message, ClientHandle& sender, std::string& charge) {
    // Under the lock, the front connection leaves the queue, gives up one line and goes to the
    // back if it still has a complete line. With A holding two lines and B one, the order is A, B,
    // A.
    for (;;) {
        std::shared_ptr<UVClientHandler> client;
        std::optional<ClientLine> line;
        // Each line is its connection's, whichever connection's read brought the pass.
        std::optional<kvo::log::ChargeScope> charged;
        {
            std::lock_guard lock(clientsMutex);
            DispatchQueue& queue = OwnDispatchQueue();
            if (queue.empty()) return false;
            client = std::move(queue.front());
            queue.pop_front();
            client->queuedForDispatch = false;
            // Opened before TakeLine so anything it logs is charged to this connection.
            charged.emplace(client->ChargeName());
            line = client->TakeLine();
            if (client->HasCompleteLine()) QueueForDispatch(client);
        }
        // A connection without a line, or a line that does not parse, yields nothing; the loop
        // moves on to the next queued connection.
        if (!line) continue;
        nlohmann::json candidate;
        const std::optional<int32_t> requestID = parseClientLine(*line, candidate);
        if (!requestID) continue;
        bool added = false;
        {
            std::lock_guard lock(clientsMutex);
            // The id is recorded on the connection under clientsMutex; when it is not accepted,
            // the line is logged and dropped.
            added = client->addRequestID(*requestID);
        }
        if (!added) {
            logRefusedRequestID(*line, *requestID);
            continue;
        }

        std::vector<std::string> why;
        // Only a schema-valid message is handed out, with the connection's handle and the line's
        // own charge.
        if (jsonSchemaValidator->CheckValue(candidate, why)) {
            message = std::move(candidate);
            sender = client->GetHandle();
            charge = std::move(line->charge);
            return true;
        }
        for (const std::string& reason : why) KVO_LOG_ERROR(kLogger, reason);
        KVO_LOG_ERROR(kLogger, "MessageHandler.CheckData: jsonSchemaValidator.Validate FAILED for msgAsString="
                                   << clientMessageForLog(candidate));
        // A schema failure writes the fixed parse-failure reply to that connection and returns
        // false; MessageBuilder then goes on if CompleteLineWaiting still finds queued lines.
        writeCallback(client->GetHandle(), kParseFailureReply.data(), kParseFailureReply.size());
        return false;
    }
}

bool MessageHandler::CompleteLineWaiting() {
    std::lock_guard lock(clientsMutex);
    return !OwnDispatchQueue().empty();
}

// The map is shared by every loop, hence clientsMutex; operator[] creates an empty queue the first
// time a thread asks.
MessageHandler::DispatchQueue& MessageHandler::OwnDispatchQueue() { return dispatchQueues[std::this_thread::get_id()]; }

// The flag keeps a connection in a queue at most once; CheckData clears it when it pops the
// connection.
void MessageHandler::QueueForDispatch(const std::shared_ptr<UVClientHandler>& client) {
    if (client->queuedForDispatch) return;
    client->queuedForDispatch = true;
    OwnDispatchQueue().push_back(client);
}

// Every kReleaseInterval it runs a release pass when ClientReleaseDue reports work, and flushes
// suppressed log lines. Otherwise it swaps the whole reply list out under responsesMutex and sends
// outside that lock, so posters never wait on a send. stopRequested is checked once per turn.
void MessageHandler::PollForResponses() {
    KVO_LOG_INFO(kLogger, "Polling for responses - starting");
    auto nextRelease = std::chrono::steady_clock::now() + kReleaseInterval;
    while (!stopRequested) {
        if (std::chrono::steady_clock::now() >= nextRelease) {
            // Based on now, not on the previous deadline, so a slow pass does not cause
            // back-to-back release passes.
            nextRelease = std::chrono::steady_clock::now() + kReleaseInterval;
            try {
                if (ClientReleaseDue()) ClientHandlerCloseInvalid();
                kvo::log::flushSuppressed();
            } catch (const std::exception& e) {
                KVO_LOG_ERROR(kLogger,
                              "MessageHandler::PollForResponses: exception e=" << kvo::log::clientTextForLog(e.what()));
            }
        }
        std::list<std::shared_ptr<ResponseInfo>> pending;
        {
            std::unique_lock lock(responsesMutex);
            if (listResponses.empty()) {
                lock.unlock();
                std::this_thread::sleep_for(kSenderPollInterval);
                continue;
            }
            pending.swap(listResponses);
        }
        try {
            for (const auto& response : pending) {
                // Each reply is sent under the charge it was posted with.
                const kvo::log::ChargeScope charged(response->charge);
                SendClientMessage(response->msgType, response->clientKey, response->requestID, response->payload,
                                  response->requestInfo);
            }
        } catch (const std::exception& e) {
            KVO_LOG_ERROR(kLogger,
                          "MessageHandler::PollForResponses: exception e=" << kvo::log::clientTextForLog(e.what()));
        } catch (...) {
            KVO_LOG_ERROR(kLogger, "MessageHandler::PollForResponses: exception");
        }
    }
    KVO_LOG_INFO(kLogger, "Polling for responses - done");
}

// Sets stopRequested, then notifies each condition variable while holding its mutex, so a thread
// between checking the flag and starting to wait cannot miss the wakeup. It then joins the
// workers, the control thread and the sender thread, in that order, and always returns 0.
int MessageHandler::Wait() {
    KVO_LOG_INFO(kLogger, "MessageHandler.Wait");
    stopRequested = true;
    {
        std::lock_guard wake(requestsConditionMutex);
        requestsCondition.notify_all();
    }
    {
        std::lock_guard wake(controlMutex);
        controlCondition.notify_all();
    }
    KVO_LOG_INFO(kLogger, "MessageHandler.Wait: wait for all threads");
    for (std::size_t i = 0; i < pipelineThreads.size(); ++i) {
        KVO_LOG_INFO(kLogger, "MessageHandler.Wait: wait for pipelineThread " << i);
        if (pipelineThreads[i].joinable()) pipelineThreads[i].join();
    }
    if (controlThread.joinable()) controlThread.join();
    KVO_LOG_INFO(kLogger, "Waiting for sender thread");
    if (senderThread && senderThread->joinable()) senderThread->join();
    return 0;
}
