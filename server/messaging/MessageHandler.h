// The message hub and the lock order of the whole server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <nlohmann/json.hpp>

#include "server/messaging/JSONSchemaValidator.h"
#include "server/messaging/RequestInfo.h"
#include "server/messaging/RequestQueue.h"
#include "server/messaging/ResponseInfo.h"
#include "server/messaging/UVClientHandler.h"

class PipelineRunner;
struct ReplyWriter;

// The transport's write path: (connection, text, length). Callable from any
// thread, with or without clientsMutex; copies the text before it returns.
using WriteCallback = std::function<void(ClientHandle, const char*, std::size_t)>;

// Lock order of the whole server: requestsMutex, then clientsMutex, then the
// transport's writeQueueMutex; never the reverse.
extern std::recursive_mutex clientsMutex;   // client registry, every handler, every write
extern std::recursive_mutex requestsMutex;  // request queue and batch map

// The message hub: framing, validation, dispatch, the request queue with its
// workers and the reply queue with its sender thread.
class MessageHandler {
public:
    MessageHandler() = default;
    ~MessageHandler();
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    bool Init(WriteCallback writeCallback);
    // False when the connection exceeded the line-length cap and must be closed.
    bool FeedData(ClientHandle handle, const char* data, std::size_t count);
    void SignalMessageBuilder();
    // Queues a request: a job for the workers, a ping or a cancel for the
    // control thread, which serves them while every worker runs a job. The
    // request is stamped with its arrival first. False when the hub is not
    // running, when its client already has MaxQueuedRequestsPerClient
    // requests of that path waiting (answered "failed" with
    // kTooManyQueuedRequests, then "Pipeline Run FAILED"), or when a job
    // would pass MaxQueuedRequests or MaxQueuedBytes in all and its own
    // client would then hold the most bytes waiting (answered "failed" with
    // kServerQueueFull, then "Pipeline Run FAILED"). Otherwise, at those
    // bounds, the newest jobs of the clients holding the most bytes give way,
    // each with those two replies. A cancel never needs room there and never
    // displaces a job. Called on the connection loop that handled the line,
    // holding none of the hub's locks.
    bool PostRequestInfo(std::shared_ptr<RequestInfo> request);
    // Answers a ping at once on the calling thread (a connection loop): its
    // "starting" and "complete" touch no job, so nothing can hold it up.
    void AnswerPing(const std::shared_ptr<RequestInfo>& request);
    // The next job request in the clients' turn, recorded as taken until
    // FinishRequest; empty when none waits.
    std::shared_ptr<RequestInfo> PopRequestInfo();
    void FinishRequest(const std::shared_ptr<RequestInfo>& request);
    // The part of a cancel that the pool's running jobs do not cover, for the
    // client's requests that arrived before `arrivedBefore`: those still
    // queued for a worker are taken out and each gets a "failed" progress
    // saying it was cancelled before it started, then its final "Pipeline Run
    // FAILED"; those a worker has taken but not claimed for its start are
    // claimed, and the worker answers them the same way; those already
    // claimed are marked, so the worker stops them once started (if their
    // job can be stopped). targetRequestID -1 means all of the client's.
    // Returns how many were queued and how many claimed. Any thread holding
    // none of the hub's locks.
    struct CancelledWaiting {
        int32_t queued = 0;
        int32_t claimed = 0;
    };
    CancelledWaiting CancelWaiting(const std::string& clientKey, int32_t targetRequestID, std::uint64_t arrivedBefore);
    int Wait();

    // Client registry. `peerAddress` names a keyless connection in the log.
    void ClientHandlerCreate(ClientHandle handle, std::shared_ptr<void> owner = nullptr, std::string peerAddress = {},
                             std::shared_ptr<ConnectionCharge> charge = nullptr);
    void ClientHandlerInvalidate(ClientHandle handle);
    // Parks every record whose connection has ended and that holds no ids
    // (or whose ten minutes are up), releasing those parked by the call
    // before. A client whose last record runs out without a reconnect has its
    // queued requests dropped and its running jobs stopped, as a cancel of all
    // would. Any thread holding none of the hub's locks.
    void ClientHandlerCloseInvalid();
    // Whether ClientHandlerCloseInvalid has anything to do now.
    bool ClientReleaseDue();
    std::shared_ptr<UVClientHandler> ClientHandlerFind(ClientHandle handle);
    std::shared_ptr<UVClientHandler> ClientHandlerFind(const std::string& clientKey, bool allowMarkedForDelete);
    std::shared_ptr<UVClientHandler> ClientHandlerFindNoKey(int32_t requestID);

    // Replies. A reply without a request is sent at once; with one, its
    // subscriptions decide: 0 drops, 1 sends, n batches "frame" messages.
    void SendClientMessage(const std::string& msgType, const std::string& clientKey, int32_t requestID,
                           const nlohmann::json& payload, std::shared_ptr<RequestInfo> requestInfo);
    // Queues the reply for the sender thread.
    void PostResponseInfo(const std::string& msgType, const std::string& clientKey, int32_t requestID,
                          const nlohmann::json& payload, std::shared_ptr<RequestInfo> requestInfo);
    void WriteClientMessage(const std::string& text, const std::string& clientKey,
                            const std::shared_ptr<RequestInfo>& requestInfo);
    void WriteClientMessage(const nlohmann::json& envelope, const std::string& clientKey,
                            const std::shared_ptr<RequestInfo>& requestInfo);
    // Sends what is left of a request's batches and forgets them.
    void FlushClientMessages(const std::string& clientKey, int32_t requestID);
    // A "progress" reply to a client message, written to the connection the
    // message came from and to no other, whatever its key. False (with a log
    // line) when that connection is gone or the reply fails the schema.
    // Any thread; takes clientsMutex.
    bool ReplyToConnection(ClientHandle connection, int32_t requestID, const nlohmann::json& payload);

    std::size_t GetPipelineCapacity() const { return pipelineThreads.size(); }
    bool IsInitialized() const { return initialized; }

private:
    void MessageBuilder();
    // The next valid line of any connection, the connection it came from and
    // whom its lines are charged to.
    bool CheckData(nlohmann::json& message, ClientHandle& sender, std::string& charge);
    bool CompleteLineWaiting();
    void MessageBuilderClient(const nlohmann::json& message, ClientHandle sender);
    void MessageBuilderRequest(const nlohmann::json& message, ClientHandle sender);
    void LoopMessages();
    void LoopControl();
    void AnswerCancelledBeforeStart(const RequestInfo& request);
    // What PostRequestInfo decided under requestsMutex: why the arrival is
    // refused (null: queued), and the jobs it displaced.
    struct Admission {
        const std::string* refused = nullptr;
        std::size_t clientQueued = 0;
        std::vector<std::shared_ptr<RequestInfo>> displaced;
    };
    // requestsMutex held; queues the request, counted as `bytes`, unless refused.
    Admission AdmitJob(std::shared_ptr<RequestInfo>& request, std::size_t bytes);
    Admission AdmitControl(std::shared_ptr<RequestInfo>& request);
    // A "failed" progress with `msg`, then the final "Pipeline Run FAILED",
    // for a request that never reached a worker.
    // Any thread holding none of the hub's locks.
    void AnswerUnserved(const std::string& clientKey, int32_t requestID, const std::string& msg);
    void RunRequest(PipelineRunner& runner, const std::shared_ptr<RequestInfo>& request);
    void PollForResponses();
    // "frame" envelopes waiting to go out as one "framebatch", and the bytes
    // their frames take in it.
    struct MessageBatch {
        std::list<nlohmann::json> frames;
        std::size_t frameBytes = 0;
    };
    using RequestBatches = std::map<std::string, std::shared_ptr<MessageBatch>>;
    int32_t AddAndSendMessageBatch(const nlohmann::json& envelope, const std::string& clientKey,
                                   int32_t subscribedCount);
    std::shared_ptr<MessageBatch> FindMessageBatch(const std::string& clientKey, int32_t requestID,
                                                   const std::string& msgType);
    int32_t GroupMessageBatch(MessageBatch& batch, nlohmann::json& grouped, int32_t& requestID);
    int32_t GroupAndSendMessageBatch(const std::string& clientKey, MessageBatch& batch);
    // Writes `text` (compactJson(message) and a line feed) when the schema
    // accepts `message` and `client` is still registered. Any thread; checks
    // the schema without the registry lock and writes under it. A text over
    // kMaxClientTextBytes is not written: an error line, and the "failed"
    // progresses of oversizeReplacements go in its place; false then. Its
    // lines are those of `writer`, budgeted by request.
    bool WriteToClient(const UVClientHandler& client, const nlohmann::json& message, const std::string& text,
                       const ReplyWriter& writer);

    bool initialized = false;
    std::atomic<bool> stopRequested{false};
    WriteCallback writeCallback;
    std::shared_ptr<JSONSchemaValidator> jsonSchemaValidator;
    std::list<std::shared_ptr<UVClientHandler>> uvClientHandlers;
    std::list<std::shared_ptr<UVClientHandler>> uvINVALIDClientHandlers;
    // Indexes of the live list, so no lookup costs a pass over every
    // connection. A record's place is its creation number: lower is earlier.
    struct LiveClient {
        std::list<std::shared_ptr<UVClientHandler>>::iterator at;
        std::uint64_t place;
    };
    std::unordered_map<ClientHandle, LiveClient> clientsByHandle;
    std::unordered_map<std::string, std::vector<std::shared_ptr<UVClientHandler>>> clientsByKey;
    std::uint64_t nextPlace = 0;
    // Records whose connection ended, in marking order: those without ids
    // leave at the next pass, those with ids once their mark runs out or a
    // reconnect took their ids. Entries unmarked or released meanwhile are skipped.
    std::vector<std::shared_ptr<UVClientHandler>> closedWithoutIds;
    std::deque<std::shared_ptr<UVClientHandler>> closedWithIds;
    bool StillClosed(const std::shared_ptr<UVClientHandler>& client) const;
    // Whether the registry still holds this very record; clientsMutex held. Logs nothing.
    bool IsRegistered(const UVClientHandler& client) const;
    void ParkClient(const std::shared_ptr<UVClientHandler>& client);
    // Its lines are charged to `peerCharge`, the peer that held the key last.
    void StopJobsOfExpiredClient(const std::string& clientKey, const std::string& peerCharge);
    // Connections with a complete line, each once, served a line per turn;
    // one queue per connection loop. A connection's bytes are fed, and its
    // lines served, on its loop's thread alone, so its lines are handled in
    // order and never two at once, while loops run side by side.
    using DispatchQueue = std::deque<std::shared_ptr<UVClientHandler>>;
    std::unordered_map<std::thread::id, DispatchQueue> dispatchQueues;
    // The calling thread's queue; clientsMutex held.
    DispatchQueue& OwnDispatchQueue();
    void QueueForDispatch(const std::shared_ptr<UVClientHandler>& client);
    void IndexClientKey(UVClientHandler& client);
    void ForgetLiveClient(const std::shared_ptr<UVClientHandler>& client);
    boost::signals2::signal<void()> _signalMessageBuilder;
    std::mutex responsesMutex;
    std::shared_ptr<std::thread> senderThread;
    std::list<std::shared_ptr<ResponseInfo>> listResponses;
    // Job requests waiting for a worker, and those taken by one and not yet
    // finished; both under requestsMutex.
    RequestQueue listRequests;
    std::list<std::shared_ptr<RequestInfo>> takenRequests;
    int32_t maxQueuedPerClient = 0;
    RequestQueue::Limits maxQueuedInAll;
    std::uint64_t lastArrival = 0;  // under requestsMutex
    std::vector<std::thread> pipelineThreads;
    // Pings and cancels posted for the control thread, and how many per client;
    // controlMutex is a leaf.
    std::deque<std::shared_ptr<RequestInfo>> controlRequests;
    std::unordered_map<std::string, int32_t> controlByClient;
    std::mutex controlMutex;
    std::condition_variable controlCondition;
    std::thread controlThread;
    std::shared_ptr<PipelineRunner> loopRunner;  // pings answered on the connection loops
    std::condition_variable requestsCondition;
    std::mutex requestsConditionMutex;
    // Pending batches by (client key, request id): request ids are unique
    // only per connection.
    std::map<std::pair<std::string, int32_t>, std::shared_ptr<RequestBatches>> mapMessageBatches;
};

// Failure payload: {"result":{"msg":msg},"status":"failed"}.
void setStatusFailed(nlohmann::json& payload, const std::string& msg);
// 0 drop, 1 send now, n batch: 1 without a request, else its subscription.
int32_t getSubscribedCount(const nlohmann::json& envelope, const std::shared_ptr<RequestInfo>& requestInfo);
