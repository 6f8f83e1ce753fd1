// One connection's record: line framing, its client key and its request ids.
#include "server/messaging/UVClientHandler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iomanip>
#include <optional>
#include <string_view>
#include <utility>

#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/clientCharge.h"
#include "server/messaging/jsonDepth.h"
#include "server/messaging/jsonInt32.h"

static const char* const kLogger = "root";

namespace {

// Deeper documents are refused as bad JSON: walking or serialising them (the
// schema check and the logs do) recurses once per level and would overflow
// the stack. Real messages nest a handful of levels.
constexpr int kMaxJsonDepth = 64;

// When set, steadyNowNs returns this function's value instead of reading the steady clock; it is
// atomic so a test can swap it while other threads read it.
std::atomic<int64_t (*)()> testClock{nullptr};

// What a log line shows of a client key.
constexpr std::size_t kShownKeyBytes = 8;

// Converts a nanosecond difference to milliseconds, e.g. then=1,000,000,000 and now=1,002,500,000
// give 2.5.
double ageMs(int64_t then, int64_t now) { return static_cast<double>(now - then) / 1000000.0; }

}  // namespace

int64_t steadyNowNs() {
    // A null pointer means no test clock, so the real steady clock is read.
    if (auto clock = testClock.load(std::memory_order_relaxed)) return clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setSteadyClockForTesting(int64_t (*clock)()) { testClock.store(clock, std::memory_order_relaxed); }

std::string keyForLog(const std::string& key) {
    return kvo::log::clientTextForLog(kvo::log::textStart(key, kShownKeyBytes));
}

// The id history gets the configured capacity but at least one entry, so a zero or negative
// setting still keeps one id. markTime starts at construction, which is what
// MarkedForDeleteExpired measures from until PrepareForDelete resets it. chargeName can be built
// from peerAddress because that member is declared before it, and it starts as the peer's name
// because no key is held yet.
UVClientHandler::UVClientHandler(ClientHandle handle, std::shared_ptr<void> owner_, std::string peerAddress_,
                                 std::shared_ptr<ConnectionCharge> charge)
    : uvClientHandle(handle),
      markTime(steadyNowNs()),
      ttlRequests(static_cast<std::size_t>(std::max(configValue(configKeys::kMaxRequestIDsPerConnection), 1))),
      owner(std::move(owner_)),
      peerAddress(std::move(peerAddress_)),
      chargeName(chargeForPeer(peerAddress)),
      sharedCharge(std::move(charge)) {}

// Recomputed from the address on each call, so a key set later never changes it.
std::string UVClientHandler::PeerCharge() const { return chargeForPeer(peerAddress); }

// Only the pending partial line counts towards the cap: complete lines are
// taken by the hub's passes. The length after the last line feed is kept up to
// date here, so the check costs one scan of the new bytes.
bool UVClientHandler::AppendData(const char* data, std::size_t length) {
    const std::string_view bytes(data, length);
    const auto lastFeed = bytes.rfind('\n');
    // Only the bytes after the chunk's last line feed are still unfinished, so a feed resets the
    // count. For example, 10 pending bytes plus "abc" give 13, while "xy\nzzzz" gives 7-2-1 = 4.
    const std::size_t pending = lastFeed == std::string_view::npos ? _pendingLineBytes + length : length - lastFeed - 1;
    if (pending > kMaxAccumulatorBytes) {
        KVO_LOG_ERROR(kLogger, "UVClientHandler.AppendData: uvClientHandle="
                                   << uvClientHandle << "  clientKey=" << keyForLog(clientKey) << "  line exceeds "
                                   << kMaxAccumulatorBytes << " bytes without a line feed  pending=" << pending);
        // Nothing has been changed yet, so a refused chunk leaves the buffer and counters as they
        // were.
        return false;
    }
    _dataAccumulator.append(bytes);
    _pendingLineBytes = pending;
    if (lastFeed != std::string_view::npos) {
        // Every feed in the chunk is counted, since one read can carry several lines and each one
        // becomes a TakeLine call.
        _linesWaiting += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    }
    return true;
}

// The id is registered only after the line parses, so bad JSON uses up no id. A refused line has
// already been taken, so the next call moves on to the line after it.
bool UVClientHandler::CheckData(nlohmann::json& message) {
    const std::optional<ClientLine> line = TakeLine();
    if (!line) return false;
    nlohmann::json parsed;
    const std::optional<int32_t> requestID = parseClientLine(*line, parsed);
    if (!requestID) return false;
    if (!addRequestID(*requestID)) {
        logRefusedRequestID(*line, *requestID);
        return false;
    }
    message = std::move(parsed);
    return true;
}

std::optional<ClientLine> UVClientHandler::TakeLine() {
    // The counters were zeroed by PrepareForDelete, but this check also stops lines from being cut
    // after marking.
    if (markedForDelete) {
        KVO_LOG_INFO(kLogger, "UVClientHandler.CheckData: uvClientHandle="
                                  << uvClientHandle << "  clientKey=" << keyForLog(clientKey)
                                  << "  markedForDelete  accept no more messages here");
        return std::nullopt;
    }
    // The search starts at the offset, because everything before it has already been returned as
    // lines.
    const auto feed = _dataAccumulator.find('\n', _consumedBytes);
    if (feed == std::string::npos) return std::nullopt;

    // bytesLeft is a placeholder here and is filled in below, once compaction has settled the
    // buffer's size.
    ClientLine line{_dataAccumulator.substr(_consumedBytes, feed - _consumedBytes), uvClientHandle,
                    keyForLog(clientKey), 0, ChargeName()};
    _consumedBytes = feed + 1;
    --_linesWaiting;
    // Lines are cut by moving an offset; the consumed front is dropped only now
    // and then, so a chunk of many short lines costs linear time.
    if (_consumedBytes == _dataAccumulator.size()) {
        _dataAccumulator.clear();
        _consumedBytes = 0;
    } else if (_consumedBytes > 4096 && _consumedBytes > _dataAccumulator.size() / 2) {
        _dataAccumulator.erase(0, _consumedBytes);
        _consumedBytes = 0;
    }
    // One large line must not cost the connection that much memory for life.
    if (_consumedBytes == 0 && _dataAccumulator.capacity() > kKeptBufferBytes &&
        _dataAccumulator.size() <= kKeptBufferBytes) {
        _dataAccumulator.shrink_to_fit();
    }
    // This counts every unread byte, including any partial line after the last feed.
    line.bytesLeft = _dataAccumulator.size() - _consumedBytes;
    return line;
}

// Because it is a free function that reads only the line's copied fields, the hub can call it
// between TakeLine and addRequestID without holding its lock.
std::optional<int32_t> parseClientLine(const ClientLine& line, nlohmann::json& message) {
    const std::string& oneMessage = line.text;
    KVO_LOG_INFO(kLogger, "UVClientHandler.CheckData: B uvClientHandle="
                              << line.handle << "  clientKey=" << line.keyForLog << "  _dataAccumulator.size="
                              << line.bytesLeft << "  oneMessage=" << kvo::log::clientTextForLog(oneMessage));

    // The depth is checked first: parsing with a depth callback costs a
    // call per value of every message.
    nlohmann::json parsed = nestsDeeperThan(oneMessage, kMaxJsonDepth)
                                ? nlohmann::json(nlohmann::json::value_t::discarded)
                                : nlohmann::json::parse(oneMessage, nullptr, false);
    if (parsed.is_discarded()) {
        KVO_LOG_WARNING(kLogger, "UVClientHandler.CheckData: incoming message BAD JSON  oneMessage="
                                     << kvo::log::clientTextForLog(oneMessage));
        return std::nullopt;
    }

    std::optional<int32_t> requestID;
    // Only an object qualifies, and its id must pass jsonInt32: {"msgtype":"x","requestid":7}
    // gives 7, while a requestid of 1.5 or 2^40, or a numeric msgtype, gives nothing.
    if (parsed.is_object()) {
        const auto id = parsed.find("requestid");
        const auto type = parsed.find("msgtype");
        if (id != parsed.end() && type != parsed.end() && type->is_string()) requestID = jsonInt32(*id);
    }
    if (!requestID) {
        KVO_LOG_ERROR(kLogger, "UVClientHandler.CheckData: incoming message BAD requestID/msgType  oneMessage="
                                   << kvo::log::clientTextForLog(oneMessage));
        return std::nullopt;
    }
    // `message` is written only on success, so a caller's value survives a refused line.
    message = std::move(parsed);
    return requestID;
}

void logRefusedRequestID(const ClientLine& line, int32_t requestID) {
    KVO_LOG_WARNING(kLogger, "UVClientHandler.addRequestID: uvClientHandle=" << line.handle
                                                                             << "  clientKey=" << line.keyForLog
                                                                             << "  DUPLICATE requestID=" << requestID);
    KVO_LOG_ERROR(kLogger, "UVClientHandler.CheckData: addRequestID FAILED  oneMessage="
                               << kvo::log::clientTextForLog(line.text));
}

bool UVClientHandler::HasCompleteLine() const { return !markedForDelete && _linesWaiting > 0; }

bool UVClientHandler::addRequestID(int32_t requestID) {
    // Expiring first means an id older than the TTL is neither refused as a duplicate nor holding
    // a slot against the capacity.
    expireTTLrequests();
    // The callback runs when add drops the oldest id to make room. Nothing here clears the flag,
    // so the warning appears at most once per record.
    const bool added = ttlRequests.add(requestID, steadyNowNs(), [this](const RequestIdHistory::Entry& dropped) {
        // Once per connection: a client at the cap would otherwise log a line per request.
        if (reportedFullHistory) return;
        reportedFullHistory = true;
        KVO_LOG_WARNING(kLogger, "UVClientHandler.addRequestID: uvClientHandle="
                                     << uvClientHandle << "  clientKey=" << keyForLog(clientKey)
                                     << "  request-id history full at " << ttlRequests.capacity()
                                     << " ids, forgetting the oldest first  requestID=" << dropped.requestID);
    });
    return added;
}

void UVClientHandler::expireTTLrequests() {
    const int64_t now = steadyNowNs();
    // 600000 ms becomes 600,000,000,000 ns, so ids whose touch time is more than ten minutes old
    // are dropped.
    const auto ttl = static_cast<int64_t>(kTTLRequestMS * 1000000.0);
    ttlRequests.expireBefore(now - ttl, [&](const RequestIdHistory::Entry& entry) {
        KVO_LOG_INFO(kLogger, "UVClientHandler.expireTTLrequests: uvClientHandle="
                                  << uvClientHandle << "  clientKey=" << keyForLog(clientKey)
                                  << "  ttlRequests.size=" << ttlRequests.size()
                                  << "  expiring requestID=" << entry.requestID << "   after timeElapsed=" << std::fixed
                                  << std::setprecision(3) << ageMs(entry.touchTime, now));
    });
}

// The attempt is logged before the check, so refused attempts appear in the log too.
bool UVClientHandler::SetClientKey(const std::string& key, bool resetMarkedForDelete) {
    // Names the peer, so a key's lines can be traced to where it came from.
    KVO_LOG_INFO(kLogger, "UVClientHandler.SetClientKey: uvClientHandle="
                              << uvClientHandle << "  resetMarkedForDelete=" << resetMarkedForDelete
                              << "  old clientKey=" << keyForLog(clientKey) << "  newClientKey=" << keyForLog(key)
                              << "  peer=" << kvo::log::clientTextForLog(peerAddress));
    // A key is set at most once; an empty key leaves clientKey empty, so a later call can still
    // succeed.
    if (!clientKey.empty()) {
        KVO_LOG_INFO(kLogger, "UVClientHandler.SetClientKey: FAILED non-empty clientKey=" << keyForLog(clientKey));
        return false;
    }
    clientKey = key;
    // The charge is updated before onClientKeySet runs, so the hub's index sees the key's name,
    // and the shared copy gives the transport the same name.
    chargeName = chargeForConnection(clientKey, peerAddress);
    if (sharedCharge) sharedCharge->set(chargeName);
    // Clearing the mark revives a record that PrepareForDelete had marked, keeping its request
    // ids.
    if (resetMarkedForDelete) markedForDelete = false;
    if (onClientKeySet) onClientKeySet(*this);
    return true;
}

bool UVClientHandler::NoClientKey() const {
    if (clientKey.empty()) {
        KVO_LOG_INFO(kLogger, "UVClientHandler.NoClientKey: TRUE");
        return true;
    }
    KVO_LOG_INFO(kLogger, "UVClientHandler.NoClientKey: FALSE clientKey=" << keyForLog(clientKey));
    return false;
}

bool UVClientHandler::MatchesClientKey(const std::string& key) const {
    // The length check also stops an empty key from matching a record that has none, since "" ==
    // "" would be true.
    return key.size() >= kMinClientKeyLength && key == clientKey;
}

// The current time is passed to the history's touch, and its result is the answer.
bool UVClientHandler::HasRequestID(int32_t requestID) { return ttlRequests.touch(requestID, steadyNowNs()); }

int32_t UVClientHandler::CountRequests() const { return static_cast<int32_t>(ttlRequests.size()); }

bool UVClientHandler::QueryRequests(nlohmann::json& requests, std::size_t newest) const {
    KVO_LOG_INFO(kLogger, "UVClientHandler.QueryRequests: uvClientHandle="
                              << uvClientHandle << "  clientKey=" << keyForLog(clientKey)
                              << "  ttlRequests.size=" << ttlRequests.size());
    // `requests` is not cleared first: entries are appended after whatever it already holds.
    ttlRequests.forEachNewest(newest, [&requests](const RequestIdHistory::Entry& entry) {
        nlohmann::json item = nlohmann::json::object();
        item["requestid"] = entry.requestID;
        requests.push_back(std::move(item));
    });
    return true;
}

int32_t UVClientHandler::CopyRequests(std::shared_ptr<UVClientHandler> other) {
    // Taking over one's own list would append it to itself and then empty it.
    if (!other || other.get() == this) return 0;
    // The count returned is the number of ids that takeOver reports moving from the other record
    // into this one.
    const auto moved = static_cast<int32_t>(ttlRequests.takeOver(other->ttlRequests));
    KVO_LOG_INFO(kLogger, "UVClientHandler.CopyRequests: uvClientHandle="
                              << uvClientHandle << "  clientKey=" << keyForLog(clientKey)
                              << "  ttlRequests.size=" << ttlRequests.size());
    return moved;
}

void UVClientHandler::PrepareForDelete() {
    KVO_LOG_INFO(kLogger, "UVClientHandler.PrepareForDelete: uvClientHandle="
                              << uvClientHandle << "  clientKey=" << keyForLog(clientKey)
                              << "  markedForDelete=" << markedForDelete);
    // The time is taken only on the first mark, so repeated calls do not push back expiry.
    if (!markedForDelete) markTime = steadyNowNs();
    markedForDelete = true;
    // A closed connection reads no more: only its key and ids serve a reconnect.
    std::string().swap(_dataAccumulator);
    _consumedBytes = 0;
    _pendingLineBytes = 0;
    // Zeroing the counters keeps HasCompleteLine and LinesWaiting consistent with the emptied
    // buffer.
    _linesWaiting = 0;
}

bool UVClientHandler::IsMarkedForDelete() const {
    KVO_LOG_DETAIL(kLogger, "UVClientHandler.IsMarkedForDelete: uvClientHandle="
                                << uvClientHandle << "  clientKey=" << keyForLog(clientKey)
                                << "  markedForDelete=" << markedForDelete);
    return markedForDelete;
}

// This compares against markTime whether or not the record is marked. For example, a record marked
// at time t reports true once more than 600,000 ms have passed.
bool UVClientHandler::MarkedForDeleteExpired() const { return ageMs(markTime, steadyNowNs()) > kTTLRequestMS; }
