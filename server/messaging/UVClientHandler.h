// One connection's record in the client registry, and the connection identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/messaging/RequestIdHistory.h"
#include "server/messaging/clientCharge.h"

// Opaque identity of a connection: the address of its stream handle.
using ClientHandle = void*;

constexpr double kTTLRequestMS = 600000.0;
constexpr std::size_t kMinClientKeyLength = 10;
// A connection that sends this much without a line feed is cut off.
constexpr std::size_t kMaxAccumulatorBytes = 1024 * 1024;
// Buffer capacity a connection keeps after a longer line has been taken.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

// One line cut from a connection's bytes, with what its log lines name.
struct ClientLine {
    std::string text;
    ClientHandle handle = nullptr;
    std::string keyForLog;
    std::size_t bytesLeft = 0;  // unread bytes after it
    std::string charge;         // whom its log lines are charged to
};

// State of one accepted connection. Takes no lock: every caller holds the
// hub's clientsMutex.
class UVClientHandler {
public:
    // `owner` keeps the transport's handle memory alive as long as this record.
    // The request-id history holds MaxRequestIDsPerConnection ids.
    // `peerAddress` names the connection in the log until it holds a key.
    // `charge`, when given, is kept up to date with ChargeName for the transport.
    explicit UVClientHandler(ClientHandle handle, std::shared_ptr<void> owner = nullptr, std::string peerAddress = {},
                             std::shared_ptr<ConnectionCharge> charge = nullptr);

    // False (and nothing appended) when the bytes would push a line past
    // kMaxAccumulatorBytes.
    bool AppendData(const char* data, std::size_t length);
    // TakeLine, parseClientLine and addRequestID in one: the next line as a
    // message, or false (logged) when there is none or it is refused.
    bool CheckData(nlohmann::json& message);
    // The next complete line; nothing when no line feed waits, or when the
    // record is marked (logged). Cheap: the hub holds its lock only for this
    // and addRequestID, and parses in between.
    std::optional<ClientLine> TakeLine();
    // True when CheckData has a line to take (not marked, a line feed waiting).
    bool HasCompleteLine() const;
    // Line feeds received and not yet cut into lines, marked or not.
    std::size_t LinesWaiting() const { return _linesWaiting; }
    // Bytes the line buffer holds allocated.
    std::size_t BufferCapacity() const { return _dataAccumulator.capacity(); }
    // False for an id already held (refused as a duplicate). Ids older than
    // ten minutes are forgotten first; beyond the history's capacity the
    // oldest are forgotten.
    bool addRequestID(int32_t requestID);
    void expireTTLrequests();
    bool SetClientKey(const std::string& key, bool resetMarkedForDelete);
    bool NoClientKey() const;
    bool MatchesClientKey(const std::string& key) const;
    bool HasRequestID(int32_t requestID);
    int32_t CountRequests() const;
    // Appends {"requestid": id} to `requests` (an array then; null stays
    // null when none is held) for the newest `newest` ids held, all by
    // default, in registration order; visits no older ids. True.
    bool QueryRequests(nlohmann::json& requests, std::size_t newest = SIZE_MAX) const;
    int32_t CopyRequests(std::shared_ptr<UVClientHandler> other);
    // Marks the record (its connection has ended) and releases its unread
    // bytes; the key and request ids stay for a reconnect.
    void PrepareForDelete();
    bool IsMarkedForDelete() const;
    bool MarkedForDeleteExpired() const;

    ClientHandle GetHandle() const { return uvClientHandle; }
    // Whether the hub's dispatch queue holds this record; the hub's to keep.
    bool queuedForDispatch = false;
    // Called once the key is set, so the hub can index the record by it.
    std::function<void(UVClientHandler&)> onClientKeySet;
    const std::string& GetClientKey() const { return clientKey; }
    // Whom the lines of this connection's messages are charged to now
    // (chargeForConnection), kept from construction and SetClientKey on.
    const std::string& ChargeName() const { return chargeName; }
    // Whom the connection's own lines are charged to (chargeForPeer).
    std::string PeerCharge() const;
    const std::string& PeerAddress() const { return peerAddress; }

private:
    ClientHandle uvClientHandle;
    bool markedForDelete = false;
    int64_t markTime;
    std::string _dataAccumulator;
    std::size_t _consumedBytes = 0;     // front of the accumulator already cut into lines
    std::size_t _pendingLineBytes = 0;  // bytes after the accumulator's last line feed
    std::size_t _linesWaiting = 0;      // line feeds not yet cut into lines
    std::string clientKey;
    RequestIdHistory ttlRequests;
    bool reportedFullHistory = false;
    std::shared_ptr<void> owner;
    std::string peerAddress;
    std::string chargeName;
    std::shared_ptr<ConnectionCharge> sharedCharge;
};

// `line` parsed into `message`, with its request id; nothing, with a log
// line, when it is not JSON, nests too deep, or lacks an integer "requestid"
// or a text "msgtype". Any thread; takes no lock.
std::optional<int32_t> parseClientLine(const ClientLine& line, nlohmann::json& message);
// The log lines of `requestID`, refused by addRequestID as a duplicate.
void logRefusedRequestID(const ClientLine& line, int32_t requestID);

// Steady clock now, in nanoseconds.
int64_t steadyNowNs();
// Tests only: replaces the clock behind steadyNowNs; nullptr restores the steady clock.
void setSteadyClockForTesting(int64_t (*clock)());
// Client keys are bearer secrets: log lines carry at most their first 8
// bytes, cut on a character boundary and escaped as any client text
// (kvo::log::clientTextForLog). Pure; any thread; throws only bad_alloc.
std::string keyForLog(const std::string& key);
