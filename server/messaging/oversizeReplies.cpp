// What the hub sends when a reply does not fit one message.
#include "server/messaging/oversizeReplies.h"

#include <algorithm>
#include <string>

#include "server/messaging/ProtocolConstants.h"
#include "server/messaging/jsonText.h"
#include "server/messaging/transportLimits.h"

namespace {

// A shortened failure text keeps this many bytes: escaped, they stay far
// below the limit however the text is made.
constexpr std::size_t kKeptTextBytes = 1000;
// Object ids longer than this are left out of the failure text, which then gives only the size.
constexpr std::size_t kLongestNamedObjectID = 64;

// The envelope carries the request id, a failed status and the reason under result.msg, built from
// the protocol constants.
nlohmann::json failedProgress(int32_t requestID, const std::string& msg) {
    nlohmann::json payload = nlohmann::json::object();
    payload[protocol::kStatus] = protocol::kFailed;
    payload["result"]["msg"] = msg;
    nlohmann::json envelope = nlohmann::json::object();
    envelope[protocol::kMsgType] = protocol::kProgress;
    envelope[protocol::kRequestID] = requestID;
    envelope[protocol::kProgress] = std::move(payload);
    return envelope;
}

// "360 faces" for the result's largest list, else its size.
std::string resultSize(const nlohmann::json& result, std::size_t textBytes) {
    // Only arrays count, and ties keep the first key visited because the comparison is strict. For
    // example, a result with 360 faces and 12 edges gives "360 faces".
    const nlohmann::json* largest = nullptr;
    std::string name;
    if (result.is_object()) {
        for (const auto& [key, value] : result.items()) {
            if (value.is_array() && (!largest || value.size() > largest->size())) {
                largest = &value;
                name = key;
            }
        }
    }
    if (!largest) return std::to_string(textBytes) + " bytes";
    return std::to_string(largest->size()) + " " + name;
}

// At most kKeptTextBytes of `text`, cut before a UTF-8 continuation byte.
std::string shortened(const std::string& text) {
    // The caller passes only texts over 1000 bytes, so text[1000] exists. The loop backs up while
    // that byte is a continuation byte, so the cut falls before the start of a character.
    std::size_t keep = kKeptTextBytes;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return text.substr(0, keep) + "... (shortened from " + std::to_string(text.size()) + " bytes)";
}

std::string progressText(const nlohmann::json& progress, std::size_t textBytes) {
    const std::string status = progress.value(protocol::kStatus, std::string());
    const nlohmann::json result = progress.value("result", nlohmann::json());
    if (status == protocol::kFailed && result.is_object()) {
        const auto msg = result.find("msg");
        // Only an oversized failure message is kept, in shortened form; a short failure message
        // falls through to the size text below.
        if (msg != result.end() && msg->is_string() && msg->get_ref<const std::string&>().size() > kKeptTextBytes) {
            return shortened(msg->get<std::string>());
        }
    }
    // A complete reply gets no prefix; any other status s gives "s result too large: ..." with the
    // size text.
    const std::string prefix = status == protocol::kComplete ? std::string() : status + " ";
    return prefix + "result too large: " + resultSize(result, textBytes);
}

std::string frameText(const nlohmann::json& frame, std::size_t textBytes) {
    const auto objects = frame.find("objects");
    const auto timestamp = frame.find("timestamp");
    // Without an objects array and an integer timestamp, only the byte count can be reported.
    if (objects == frame.end() || !objects->is_array() || timestamp == frame.end() || !timestamp->is_number_integer()) {
        return "frame too large to send: " + std::to_string(textBytes) + " bytes";
    }
    return "frame too large to send: " + std::to_string(objects->size()) + " objects at timestamp " +
           compactJson(*timestamp);
}

std::string objectText(const nlohmann::json& object, std::size_t textBytes) {
    const auto id = object.find("objectid");
    std::string text = "object too large to send: ";
    if (id != object.end() && id->is_string() && id->get_ref<const std::string&>().size() <= kLongestNamedObjectID) {
        text += "objectid " + id->get<std::string>() + ", ";
    }
    return text + std::to_string(textBytes) + " bytes";
}

std::string frameBatchText(const nlohmann::json& frames, std::size_t textBytes) {
    // A batch of exactly one frame is described as that frame, so its object count and timestamp
    // are kept.
    if (frames.is_array() && frames.size() == 1) return frameText(frames.front(), textBytes);
    return "framebatch too large to send: " + std::to_string(frames.size()) + " frames";
}

}  // namespace

std::vector<nlohmann::json> oversizeReplacements(const nlohmann::json& message, std::size_t textBytes) {
    const std::string msgType = message.value(protocol::kMsgType, std::string());
    // A missing request id becomes -1 in the replacement, and the payload is read from the member
    // named by the message type.
    const int32_t requestID = message.value(protocol::kRequestID, -1);
    const nlohmann::json payload = message.value(msgType, nlohmann::json::object());
    std::string why;
    if (msgType == protocol::kProgress) {
        why = progressText(payload, textBytes);
    } else if (msgType == protocol::kFrame) {
        why = frameText(payload, textBytes);
    } else if (msgType == protocol::kObject) {
        why = objectText(payload, textBytes);
    } else if (msgType == protocol::kFrameBatch) {
        why = frameBatchText(payload, textBytes);
    } else {
        why = "reply too large to send: " + std::to_string(textBytes) + " bytes";
    }
    std::vector<nlohmann::json> replacements{failedProgress(requestID, why)};
    // An oversized completing progress reply is replaced by two failures: the reason first, then
    // kPipelineRunFailed.
    if (msgType == protocol::kProgress && payload.value(protocol::kStatus, std::string()) == protocol::kComplete) {
        replacements.push_back(failedProgress(requestID, kPipelineRunFailed));
    }
    return replacements;
}

void fitRequestList(nlohmann::json& result, int32_t requestID, std::size_t held) {
    // The size includes one byte for the trailing line feed, so the comparison covers the whole
    // line sent.
    const auto envelopeBytes = [&result, requestID] {
        nlohmann::json envelope = nlohmann::json::object();
        envelope[protocol::kMsgType] = protocol::kProgress;
        envelope[protocol::kRequestID] = requestID;
        envelope[protocol::kProgress] = {{protocol::kStatus, protocol::kComplete}, {"result", result}};
        return compactJson(envelope).size() + 1;
    };
    const auto requests = result.find("requests");
    if (requests == result.end() || !requests->is_array()) return;
    // `held` may be larger than the list, in which case ids that were never listed count as
    // omitted.
    held = std::max(held, requests->size());
    if (requests->size() == held && envelopeBytes() <= kMaxClientTextBytes) return;

    nlohmann::json all = std::move(*requests);
    // Measured with the widest count, so the final one never adds a digit.
    result["requests"] = nlohmann::json::array();
    result["requestsomitted"] = held;
    const std::size_t fixed = envelopeBytes();
    const std::size_t budget = fixed < kMaxClientTextBytes ? kMaxClientTextBytes - fixed : 0;
    std::size_t used = 0;
    std::size_t kept = 0;
    // Walking from the end keeps the newest entries, and every item after the first costs a comma.
    // For example, with a budget of 20 and 8-byte items, this keeps 8, then 17, then stops at 26.
    for (auto item = all.rbegin(); item != all.rend(); ++item) {
        const std::size_t bytes = compactJson(*item).size() + (kept > 0 ? 1 : 0);
        if (used + bytes > budget) break;
        used += bytes;
        ++kept;
    }
    nlohmann::json& fitted = result["requests"];
    // The kept tail is pushed in its original order, oldest to newest.
    for (std::size_t i = all.size() - kept; i < all.size(); ++i) fitted.push_back(std::move(all[i]));
    // For example, 500 held with 120 kept gives 380 omitted.
    result["requestsomitted"] = held - kept;
}
