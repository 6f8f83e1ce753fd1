// Decoding "request" messages into request records, one builder per request type.
#include "server/messaging/requestDecoding.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kvo/engine/ValueText.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/jobs/pipelineTypes.h"
#include "server/messaging/ProtocolConstants.h"
#include "server/messaging/clientMessageForLog.h"
#include "server/messaging/jsonInt32.h"
#include "server/messaging/jsonText.h"

// Logger name that every log call in this file writes to.
static const char* const kLogger = "root";

using kvo::log::clientTextForLog;

namespace {

// Optional keys looked up by this file. "subscribe" is read from the request object; "batchsize"
// is read from each subscribe entry; the other keys are read from params.
const std::string kKeySubscribe = "subscribe";
const std::string kKeyBatchSize = "batchsize";
const std::string kKeyWriteFinalOutput = "writefinaloutput";
const std::string kKeySizeThreshold = "sizethreshold";
const std::string kKeyTargetRate = "targetrate";

// Used for a track request that gives no writefinaloutput. A given value must still be a string.
const std::string kDefaultWriteFinalOutput = "none";
// Used for a detect request that gives no targetrate.
constexpr float kDefaultTargetRate = 0.0f;

// A field missing or of the wrong kind; the text names it.
class BadField : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A detection type list no job can use: the name at fault, or the list's
// length when it is too long, and why.
struct InvalidDetectionType {
    std::string name;
    std::string why;
};

// The pipelines know about a dozen class names (plates, vehicles and their
// labels, persons, faces), each enabled by one mention: a longer list, or one
// naming a type twice, can only hold memory while it waits in the queue.
constexpr std::size_t kMaxDetectionTypes = 32;

// Returns a reference into `object`, so it lives only as long as the message does. The error text
// is `where` plus `key`: where "params." and key "videopath" give "params.videopath missing".
const nlohmann::json& requireMember(const nlohmann::json& object, const std::string& where, const std::string& key) {
    const auto found = object.find(key);  // end() for a non-object too
    if (found == object.end()) throw BadField(where + key + " missing");
    return *found;
}

// A missing member gives nullptr and the caller applies its default. A member that is present but
// of the wrong kind is still refused later by asText, asInt32 or asFloat.
const nlohmann::json* optionalMember(const nlohmann::json& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Builds texts such as "params.objectid is string, expected 32-bit integer", using the JSON
// library's own type names.
[[noreturn]] void wrongKind(const std::string& name, const nlohmann::json& value, const char* expected) {
    throw BadField(name + " is " + value.type_name() + ", expected " + expected);
}

// Only a JSON string is accepted. A number is never turned into text.
std::string asText(const nlohmann::json& value, const std::string& name) {
    if (!value.is_string()) wrongKind(name, value, "string");
    return value.get<std::string>();
}

// A non-integer is of the wrong kind; an integer beyond int32 is out of range.
int32_t asInt32(const nlohmann::json& value, const std::string& name) {
    // A value that JSON parsing stored as a float, such as 3.0, fails here as the wrong kind, even
    // though it is whole.
    if (!value.is_number_integer()) wrongKind(name, value, "32-bit integer");
    // Any integer that jsonInt32 does not accept falls through to the range error. For example,
    // 3000000000 gives "… is outside the 32-bit integer range".
    if (const auto checked = jsonInt32(value)) return *checked;
    throw BadField(name + " is outside the 32-bit integer range");
}

// A value beyond the float range would become infinite, which no threshold means.
float asFloat(const nlohmann::json& value, const std::string& name) {
    // Integers are accepted too and are widened to double first.
    if (!value.is_number()) wrongKind(name, value, "number");
    const double wide = value.get<double>();
    // For example, 1e39 is larger than the float maximum of about 3.4e38, so it is refused here
    // instead of becoming infinite after the cast.
    if (!std::isfinite(wide) || std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw BadField(name + " is outside the 32-bit float range");
    }
    return static_cast<float>(wide);
}

// Holds references to the message and header, so it must not outlive the decodeRequest call that
// builds it on the stack.
struct Context {
    const nlohmann::json& message;
    const RequestHeader& header;
    MessageHandler* hub;

    // at() throws when "request" is missing. readRequestHeader has already required it, and any
    // throw would be caught as a plain refusal.
    const nlohmann::json& request() const { return message.at(protocol::kRequest); }

    // Every builder except ping calls this, so a request of those types without an object "params"
    // is refused.
    const nlohmann::json& params() const {
        const nlohmann::json& params = requireMember(request(), "request.", protocol::kParams);
        if (!params.is_object()) wrongKind("request.params", params, "object");
        return params;
    }

    // Each record carries the pipeline type together with the client key and request id from the
    // header, and the hub.
    std::shared_ptr<RequestInfo> makeRecord(const std::string& pipelineType) const {
        return std::make_shared<RequestInfo>(pipelineType, header.clientKey, header.requestID, hub);
    }
};

// Errors name the member with a "params." prefix, for example "params.groupid missing".
std::string requiredText(const nlohmann::json& params, const std::string& key) {
    return asText(requireMember(params, "params.", key), "params." + key);
}

// Reads no params, so a ping decodes even without "params".
std::shared_ptr<RequestInfo> buildPing(const Context& ctx) { return ctx.makeRecord(kPipelineTypePing); }

// Only reads the target id as a 32-bit integer. Whether that request exists is not checked here.
std::shared_ptr<RequestInfo> buildCancel(const Context& ctx) {
    const nlohmann::json& params = ctx.params();
    const int32_t target = asInt32(requireMember(params, "params.", protocol::kRequestID), "params.requestid");
    KVO_LOG_INFO(kLogger, "MessageHandler.MessageBuilder: Cancel  requestID=" << ctx.header.requestID
                                                                              << "  targetRequestID=" << target);
    auto record = ctx.makeRecord(kPipelineTypeCancel);
    record->setInt("targetRequestID", target);
    return record;
}

// Every field is read before anything is logged or recorded, so a refused request is never logged
// as decoded.
std::shared_ptr<RequestInfo> buildRecoAddFaces(const Context& ctx) {
    const nlohmann::json& params = ctx.params();
    const std::string groupID = requiredText(params, protocol::kGroupID);
    const int32_t objectID = asInt32(requireMember(params, "params.", protocol::kObjectID), "params.objectid");
    const std::string dbFaces = requiredText(params, protocol::kDbFaces);
    const std::string imagesPath = requiredText(params, protocol::kImagesPath);
    const std::string fileList = requiredText(params, protocol::kFileList);
    KVO_LOG_INFO(kLogger, "MessageHandler.MessageBuilderRequest: requestID="
                              << ctx.header.requestID << "  msgType=" << ctx.header.msgType
                              << "  groupID=" << clientTextForLog(groupID) << "  objectID=" << objectID << "  dbFaces="
                              << clientTextForLog(dbFaces) << "  imagesPath=" << clientTextForLog(imagesPath)
                              << "  fileList=" << clientTextForLog(fileList));
    auto record = ctx.makeRecord(kPipelineTypeRecoAddFaces);
    record->setString("groupID", groupID);
    record->setInt("objectID", objectID);
    record->setString("dbFaces", dbFaces);
    // The record key is "imagePath", although the message field is imagesPath.
    record->setString("imagePath", imagesPath);
    record->setString("fileList", fileList);
    return record;
}

// Like buildRecoAddFaces but without an object id or file list. A missing field throws BadField
// and the request ends Refused.
std::shared_ptr<RequestInfo> buildRecoFace(const Context& ctx) {
    const nlohmann::json& params = ctx.params();
    const std::string groupID = requiredText(params, protocol::kGroupID);
    const std::string dbFaces = requiredText(params, protocol::kDbFaces);
    const std::string imagePath = requiredText(params, protocol::kImagePath);
    KVO_LOG_INFO(kLogger, "MessageHandler.MessageBuilderRequest: requestID="
                              << ctx.header.requestID << "  msgType=" << ctx.header.msgType
                              << "  groupID=" << clientTextForLog(groupID) << "  dbFaces=" << clientTextForLog(dbFaces)
                              << "  imagePath=" << clientTextForLog(imagePath));
    auto record = ctx.makeRecord(kPipelineTypeRecoFace);
    record->setString("groupID", groupID);
    record->setString("dbFaces", dbFaces);
    record->setString("imagePath", imagePath);
    return record;
}

// The two video types share their rows; detect.analyze adds "videotype" and
// "targetrate", track.objectClassification adds "writefinaloutput".
std::shared_ptr<RequestInfo> buildVideo(const Context& ctx, bool detect) {
    // Only used to start the log lines. Detect requests get the longer prefix.
    const std::string prefix = detect ? "MessageHandler.MessageBuilderRequest: kRequestTypeDetectAnalyze "
                                      : "MessageHandler.MessageBuilderRequest: ";
    const nlohmann::json& params = ctx.params();

    const nlohmann::json& types = requireMember(params, "params.", kMsgKeyDetectionTypes);
    if (!types.is_array()) wrongKind("params.detectiontypes", types, "array of strings");
    // The length is checked before any element is read. With 33 names the request throws
    // InvalidDetectionType with name "33 names" and reason "more than 32".
    if (types.size() > kMaxDetectionTypes) {
        throw InvalidDetectionType{std::to_string(types.size()) + " names",
                                   "more than " + std::to_string(kMaxDetectionTypes)};
    }
    std::vector<std::string> detectionTypes;
    // A non-string element throws BadField, not InvalidDetectionType, so the request is Refused.
    // The index in its name is detectionTypes.size(), which equals the element's position because
    // an element is pushed only after it has been accepted. For example, a number as the third
    // element gives "params.detectiontypes[2] is number, expected string".
    for (const auto& element : types) {
        KVO_LOG_DETAIL(kLogger, prefix << "kMsgKeyDetectionTypes oneType=" << clientMessageForLog(element));
        const std::string name = "params.detectiontypes[" + std::to_string(detectionTypes.size()) + "]";
        detectionTypes.push_back(asText(element, name));
    }
    // These are read before the names are checked. A missing path therefore refuses the request as
    // Refused, even when a name would also fail.
    const std::string videoPath = requiredText(params, protocol::kVideoPath);
    const std::string videoType = detect ? requiredText(params, protocol::kVideoType) : std::string();
    const std::string outputThumbsPath = requiredText(params, protocol::kOutputThumbsPath);
    for (auto name = detectionTypes.begin(); name != detectionTypes.end(); ++name) {
        // Detection types are written into a pipeline parameter text, so only names
        // that cannot change its structure are taken.
        if (!kvo::valueText::isPlainName(*name)) throw InvalidDetectionType{*name, "not a plain name"};
        // Compares each name with the earlier ones only. For ["face","car","face"], the second
        // "face" finds index 0 and is reported as repeated. At most 32 names keeps this quadratic
        // search small.
        if (std::find(detectionTypes.begin(), name, *name) != name) throw InvalidDetectionType{*name, "repeated"};
    }

    if (detect) {
        KVO_LOG_INFO(kLogger, prefix << "requestID=" << ctx.header.requestID << "  msgType=" << ctx.header.msgType
                                     << "  videoPath=" << clientTextForLog(videoPath)
                                     << "  videoType=" << clientTextForLog(videoType)
                                     << "  detectionTypes.size=" << detectionTypes.size());
    } else {
        KVO_LOG_INFO(kLogger, prefix << "requestID=" << ctx.header.requestID << "  msgType=" << ctx.header.msgType
                                     << "  videoPath=" << clientTextForLog(videoPath)
                                     << "  detectionTypes.size=" << detectionTypes.size());
    }

    // Both video types share this layout. Only videoType, writeFinalOutput and targetRate depend
    // on `detect`.
    auto record = ctx.makeRecord(detect ? kPipelineTypeVideoDetectAnalyze : kPipelineTypeVideoTrackObjectsClassify);
    record->setListString("detectionTypes", detectionTypes);
    record->setString("videoPath", videoPath);
    if (detect) record->setString("videoType", videoType);
    record->setString("outputThumbsPath", outputThumbsPath);
    if (!detect) {
        const nlohmann::json* given = optionalMember(params, kKeyWriteFinalOutput);
        record->setString("writeFinalOutput",
                          given ? asText(*given, "params.writefinaloutput") : kDefaultWriteFinalOutput);
    }

    // "subscribe" sits beside params in the request, not inside it. When absent, the record gets
    // no subscriptions.
    if (const nlohmann::json* subscribe = optionalMember(ctx.request(), kKeySubscribe)) {
        if (!subscribe->is_array()) wrongKind("request.subscribe", *subscribe, "array");
        for (std::size_t i = 0; i < subscribe->size(); ++i) {
            const nlohmann::json& entry = (*subscribe)[i];
            const std::string where = "request.subscribe[" + std::to_string(i) + "].";
            // The error name drops the trailing dot, for example "request.subscribe[1] is string,
            // expected object".
            if (!entry.is_object()) wrongKind(where.substr(0, where.size() - 1), entry, "object");
            const std::string msgType =
                asText(requireMember(entry, where, protocol::kMsgType), where + protocol::kMsgType);
            // The batch size only has to be a 32-bit integer here. The record receives it as
            // given.
            const int32_t batchSize = asInt32(requireMember(entry, where, kKeyBatchSize), where + kKeyBatchSize);
            KVO_LOG_INFO(kLogger, prefix << "addSubscribed subscribeMsgType=" << clientTextForLog(msgType)
                                         << "  subscribeBatchSize=" << batchSize);
            record->addSubscribed(msgType, batchSize);
        }
    }

    // Read at each request; without a configuration the keys' defaults hold.
    const nlohmann::json* givenSize = optionalMember(params, kKeySizeThreshold);
    // A client value must be a finite number within float range. Otherwise the configured minimum
    // object area is used.
    const float sizeThreshold =
        givenSize ? asFloat(*givenSize, "params.sizethreshold") : configValue(configKeys::kThresholdMinObjectArea);
    KVO_LOG_INFO(kLogger, prefix << "valueSizeThreshold=" << sizeThreshold);
    record->setFloat("sizeThreshold", sizeThreshold);

    if (detect) {
        const nlohmann::json* given = optionalMember(params, kKeyTargetRate);
        // When absent, the rate stays at kDefaultTargetRate.
        const float targetRate = given ? asFloat(*given, "params.targetrate") : kDefaultTargetRate;
        KVO_LOG_INFO(kLogger, prefix << "targetRate=" << targetRate);
        record->setFloat("targetRate", targetRate);
    }

    // The tracker type and detector confidence always come from the configuration. Clients cannot
    // set them.
    const std::string trackerType = configValue(configKeys::kTrackerType);
    KVO_LOG_INFO(kLogger, prefix << "trackerType=" << trackerType);
    record->setString("trackerType", trackerType);

    const float detConfThreshold = configValue(configKeys::kThresholdDetectorConfidence);
    KVO_LOG_INFO(kLogger, prefix << "detConfThreshold=" << detConfThreshold);
    record->setFloat("detConfThreshold", detConfThreshold);
    return record;
}

std::shared_ptr<RequestInfo> buildTrackObjectClassification(const Context& ctx) { return buildVideo(ctx, false); }
std::shared_ptr<RequestInfo> buildDetectAnalyze(const Context& ctx) { return buildVideo(ctx, true); }

// requestType refers to the shared protocol constant and is not copied. failure is the log prefix
// used when the row's build throws.
struct Row {
    const std::string& requestType;
    std::shared_ptr<RequestInfo> (*build)(const Context&);
    const char* failure;  // followed by the message
    bool withReason;      // the video types also log why
};

const Row* findRow(const std::string& requestType) {
    // Built once, on the first call. Six rows, one for each request type.
    static const Row rows[] = {
        {kMsgTypePing, buildPing,
         "MessageHandler.MessageBuilderRequest: incoming message ERROR on kMsgTypePing  json=", false},
        {kRequestTypeCancel, buildCancel,
         "MessageHandler.MessageBuilder: incoming message ERROR on kRequestTypeCancel  json=", false},
        {kMsgTypeRecoAddFaces, buildRecoAddFaces,
         "MessageHandler.MessageBuilderRequest: incoming message ERROR on kMsgTypeRecoAddFaces  json=", false},
        {kMsgTypeRecoFace, buildRecoFace,
         "MessageHandler.MessageBuilderRequest: incoming message ERROR on kMsgTypeRecoFace  json=", false},
        {kMsgTypeTrackObjectClassification, buildTrackObjectClassification,
         "MessageHandler.MessageBuilderRequest: incoming message ERROR on kMsgTypeTrackObjectClassification  json=",
         true},
        {kRequestTypeDetectAnalyze, buildDetectAnalyze,
         "MessageHandler.MessageBuilderRequest: incoming message ERROR on kRequestTypeDetectAnalyze  json=", true},
    };
    // Linear search; the first row whose type matches exactly wins.
    for (const auto& row : rows) {
        if (row.requestType == requestType) return &row;
    }
    return nullptr;
}

}  // namespace

// Works in two stages with different log texts. The first reads requestid and msgtype from the top
// level; the second reads requesttype and clientkey inside "request". On false, `header` may
// already hold the fields read before the failure.
bool readRequestHeader(const nlohmann::json& message, RequestHeader& header) {
    try {
        // Top-level fields are named without a prefix, so errors read, for example, "requestid
        // missing".
        header.requestID = asInt32(requireMember(message, "", protocol::kRequestID), protocol::kRequestID);
        header.msgType = asText(requireMember(message, "", protocol::kMsgType), protocol::kMsgType);
    } catch (const BadField&) {
        KVO_LOG_ERROR(kLogger,
                      "MessageHandler.MessageBuilderRequest: incoming message BAD requestID, type, clientKey  json="
                          << clientMessageForLog(message));
        return false;
    }
    try {
        // A missing "request" fails this second stage and is logged as a bad requestType.
        const nlohmann::json& request = requireMember(message, "", protocol::kRequest);
        header.requestType = asText(requireMember(request, "request.", protocol::kRequestType), "request.requesttype");
        header.clientKey = asText(requireMember(request, "request.", protocol::kClientKey), "request.clientkey");
    } catch (const BadField&) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderRequest: incoming message BAD requestType  json="
                                   << clientMessageForLog(message));
        return false;
    }
    return true;
}

DecodedRequest decodeRequest(const nlohmann::json& message, const RequestHeader& header, MessageHandler* hub) {
    DecodedRequest decoded;
    // An unknown requesttype is logged and gives UnknownType with no record, before any builder
    // runs.
    const Row* row = findRow(header.requestType);
    if (!row) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderRequest: UNKOWN requestType="
                                   << clientTextForLog(header.requestType)
                                   << "  json=" << clientMessageForLog(message));
        decoded.status = RequestDecodeStatus::UnknownType;
        return decoded;
    }

    std::string reason;
    try {
        // On success, status Decoded is the only case in which `request` is set.
        decoded.request = row->build(Context{message, header, hub});
        decoded.status = RequestDecodeStatus::Decoded;
        return decoded;
    } catch (const InvalidDetectionType& invalid) {
        KVO_LOG_ERROR(kLogger, "MessageHandler.MessageBuilderRequest: INVALID detection type="
                                   << clientMessageForLog(nlohmann::json(invalid.name)) << " (" << invalid.why
                                   << ")  json=" << clientMessageForLog(message));
        decoded.status = RequestDecodeStatus::InvalidDetectionType;
        return decoded;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown exception";
    }
    if (row->withReason) {
        KVO_LOG_ERROR(kLogger,
                      row->failure << clientMessageForLog(message) << "  exc.what: " << clientTextForLog(reason));
    } else {
        KVO_LOG_ERROR(kLogger, row->failure << clientMessageForLog(message));
    }
    // Every other failure ends here as Refused. No record is produced and nothing escapes to the
    // caller.
    decoded.status = RequestDecodeStatus::Refused;
    return decoded;
}
