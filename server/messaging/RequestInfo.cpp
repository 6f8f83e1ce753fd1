// Request records: typed elements with their fallbacks, and subscriptions.
#include "server/messaging/RequestInfo.h"

#include <functional>
#include <sstream>

#include "kvo/log/charge.hpp"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";
// The key of each map's fallback entry. The constructor stores it in all four maps, so lookup's
// fallback find always succeeds; a set call with this name replaces the fallback.
static const std::string kEmpty = "_empty";

namespace {

template <typename Map>
const typename Map::mapped_type& lookup(const Map& map, const std::string& name) {
    auto found = map.find(name);
    // Returns a reference into the map, which lives as long as the record; the fallback
    // dereference depends on the constructor's "_empty" entry, which nothing erases.
    return found != map.end() ? found->second : map.find(kEmpty)->second;
}

template <typename T>
std::string describeValue(const T& value) {
    std::ostringstream text;
    text << "=" << value;
    return text.str();
}

std::string describeSize(const std::vector<std::string>& value) { return ".size=" + std::to_string(value.size()); }

// Inserts or replaces; a replaced value is worth a warning with both values.
template <typename Map, typename Describe>
void storeElement(Map& map, const std::string& name, const typename Map::mapped_type& value, const char* setter,
                  Describe describe) {
    // try_emplace stores the value only when the name is absent; otherwise the warning is logged
    // before overwriting, so it shows both the new and the old value.
    auto [it, inserted] = map.try_emplace(name, value);
    if (inserted) return;
    KVO_LOG_WARNING(kLogger, "RequestInfo." << setter << ": value" << describe(value) << "  element=" << name
                                            << "  already existed with value" << describe(it->second));
    it->second = value;
}

// What the allocator adds to a small block on average: its size class
// rounds it up (or, with glibc, a header precedes it).
constexpr std::size_t kAllocationOverhead = 16;

std::size_t heapBytes(const std::string& text) {
    const std::less<const char*> before;
    const char* self = reinterpret_cast<const char*>(&text);
    // Detects the short-string buffer by whether data() points inside the string object itself.
    // std::less gives a total order even for unrelated pointers, where a raw < does not. For
    // example, an out-of-place text with capacity 40 counts 40 + 1 terminator + 16 = 57.
    const bool inPlace = !before(text.data(), self) && before(text.data(), self + sizeof(text));
    return inPlace ? 0 : text.capacity() + 1 + kAllocationOverhead;
}

std::size_t heapBytes(const std::vector<std::string>& list) {
    // A vector with zero capacity owns no block; otherwise its buffer of capacity strings counts,
    // plus each string's own heap text.
    std::size_t bytes = list.capacity() == 0 ? 0 : list.capacity() * sizeof(std::string) + kAllocationOverhead;
    for (const auto& text : list) bytes += heapBytes(text);
    return bytes;
}

std::size_t heapBytes(float) { return 0; }
std::size_t heapBytes(int32_t) { return 0; }

// A tree node holds three links and its colour before the element.
template <typename Map>
std::size_t mapBytes(const Map& map) {
    constexpr std::size_t node = 4 * sizeof(void*) + sizeof(typename Map::value_type) + kAllocationOverhead;
    std::size_t bytes = 0;
    // Besides the node, each element charges the key's and the value's own heap blocks, so a long
    // name costs more than its node alone.
    for (const auto& [name, value] : map) bytes += node + heapBytes(name) + heapBytes(value);
    return bytes;
}

}  // namespace

RequestInfo::RequestInfo(std::string pipelineType_, std::string clientKey_, int32_t requestID_,
                         MessageHandler* messageHandler_)
    : requestID(requestID_),
      clientKey(std::move(clientKey_)),
      pipelineType(std::move(pipelineType_)),
      messageHandler(messageHandler_) {
    // Seeds the fallback entries that getters return for unknown names; heldBytes counts them too.
    mapFloatElements[kEmpty] = 0.0f;
    mapIntElements[kEmpty] = 0;
    mapListStringElements[kEmpty] = {};
    mapStringElements[kEmpty] = "";
}

RequestInfo::~RequestInfo() {
    try {
        // The trace line is charged to the request's connection, like the lines written while it
        // ran.
        const kvo::log::ChargeScope charged(charge);
        KVO_LOG_INFO(kLogger, "~RequestInfo");
    } catch (...) {
        // A destructor must not throw; a lost trace line is the lesser harm.
    }
}

bool RequestInfo::setString(const std::string& name, const std::string& value) {
    storeElement(mapStringElements, name, value, "setString", describeValue<std::string>);
    // Always true, including when an existing name is replaced with a warning.
    return true;
}

bool RequestInfo::setInt(const std::string& name, int32_t value) {
    storeElement(mapIntElements, name, value, "setInt", describeValue<int32_t>);
    return true;
}

bool RequestInfo::setListString(const std::string& name, const std::vector<std::string>& value) {
    storeElement(mapListStringElements, name, value, "setListString", describeSize);
    return true;
}

bool RequestInfo::setFloat(const std::string& name, float value) {
    storeElement(mapFloatElements, name, value, "setFloat", describeValue<float>);
    return true;
}

const std::string& RequestInfo::getString(const std::string& name) const { return lookup(mapStringElements, name); }

int32_t RequestInfo::getInt(const std::string& name) const { return lookup(mapIntElements, name); }

const std::vector<std::string>& RequestInfo::getListString(const std::string& name) const {
    return lookup(mapListStringElements, name);
}

float RequestInfo::getFloat(const std::string& name) const { return lookup(mapFloatElements, name); }

bool RequestInfo::addSubscribed(const std::string& msgType, int32_t batchSize) {
    listSubscribed.emplace_back(msgType, batchSize);
    return true;
}

int32_t RequestInfo::getSubscribedCount(const std::string& msgType) const {
    // With no subscriptions every type gets batch size 1; with any, an unlisted type gets 0, and
    // on duplicates the first listed wins.
    if (listSubscribed.empty()) return 1;
    for (const auto& [type, batchSize] : listSubscribed) {
        if (type == msgType) return batchSize;
    }
    return 0;
}

std::size_t RequestInfo::heldBytes() const {
    // The record shares one block with its shared pointer's counts.
    constexpr std::size_t record = sizeof(RequestInfo) + 2 * sizeof(void*) + kAllocationOverhead;
    // A list node holds two links before its pair.
    constexpr std::size_t subscription =
        2 * sizeof(void*) + sizeof(decltype(listSubscribed)::value_type) + kAllocationOverhead;
    // charge counts as well, though no element map holds it.
    std::size_t bytes = record + heapBytes(clientKey) + heapBytes(pipelineType) + heapBytes(charge);
    bytes += mapBytes(mapFloatElements) + mapBytes(mapIntElements) + mapBytes(mapListStringElements) +
             mapBytes(mapStringElements);
    for (const auto& [msgType, batchSize] : listSubscribed) bytes += subscription + heapBytes(msgType);
    return bytes;
}

bool RequestInfo::claimStart() {
    // The exchange succeeds only from Waiting. On failure, expected receives the actual stage, so
    // Starting or Running still yields true and only CancelledBeforeStart yields false.
    Stage expected = Stage::Waiting;
    // A request started before (a test's second job for it) stays startable.
    return stage.compare_exchange_strong(expected, Stage::Starting) || expected != Stage::CancelledBeforeStart;
}

bool RequestInfo::claimCancel() {
    Stage expected = Stage::Waiting;
    // Fails, leaving the stage unchanged, once a worker has moved it on from Waiting, or once an
    // earlier cancel has claimed it.
    return stage.compare_exchange_strong(expected, Stage::CancelledBeforeStart);
}
