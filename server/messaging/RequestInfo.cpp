// Request records: typed elements with their fallbacks, and subscriptions.
#include "server/messaging/RequestInfo.h"

#include <sstream>

#include "kvo/log/charge.hpp"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";
static const std::string kEmpty = "_empty";

namespace {

template <typename Map>
const typename Map::mapped_type& lookup(const Map& map, const std::string& name) {
    auto found = map.find(name);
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
    auto [it, inserted] = map.try_emplace(name, value);
    if (inserted) return;
    KVO_LOG_WARNING(kLogger, "RequestInfo." << setter << ": value" << describe(value) << "  element=" << name
                                            << "  already existed with value" << describe(it->second));
    it->second = value;
}

}  // namespace

RequestInfo::RequestInfo(std::string pipelineType_, std::string clientKey_, int32_t requestID_,
                         MessageHandler* messageHandler_)
    : requestID(requestID_),
      clientKey(std::move(clientKey_)),
      pipelineType(std::move(pipelineType_)),
      messageHandler(messageHandler_) {
    mapFloatElements[kEmpty] = 0.0f;
    mapIntElements[kEmpty] = 0;
    mapListStringElements[kEmpty] = {};
    mapStringElements[kEmpty] = "";
}

RequestInfo::~RequestInfo() {
    try {
        const kvo::log::ChargeScope charged(charge);
        KVO_LOG_INFO(kLogger, "~RequestInfo");
    } catch (...) {
        // A destructor must not throw; a lost trace line is the lesser harm.
    }
}

bool RequestInfo::setString(const std::string& name, const std::string& value) {
    storeElement(mapStringElements, name, value, "setString", describeValue<std::string>);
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
    if (listSubscribed.empty()) return 1;
    for (const auto& [type, batchSize] : listSubscribed) {
        if (type == msgType) return batchSize;
    }
    return 0;
}

bool RequestInfo::claimStart() {
    Stage expected = Stage::Waiting;
    // A request started before (a test's second job for it) stays startable.
    return stage.compare_exchange_strong(expected, Stage::Starting) || expected != Stage::CancelledBeforeStart;
}

bool RequestInfo::claimCancel() {
    Stage expected = Stage::Waiting;
    return stage.compare_exchange_strong(expected, Stage::CancelledBeforeStart);
}
