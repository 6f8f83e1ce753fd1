// The wire protocol's keys and values.
#include "server/messaging/ProtocolConstants.h"

namespace protocol {

// Being namespace-scope std::string objects, these are built during dynamic initialization, so a
// static initializer in another file that reads one may find it not yet constructed. Each value
// must match what the peer sends byte for byte.
const std::string kMsgType = "msgtype";
const std::string kRequestID = "requestid";
const std::string kClientKey = "clientkey";
const std::string kClient = "client";
const std::string kRequest = "request";
const std::string kFrame = "frame";
const std::string kFrameBatch = "framebatch";
const std::string kObject = "object";
const std::string kProgress = "progress";
const std::string kConnect = "connect";
const std::string kReconnect = "reconnect";
const std::string kQueryRequests = "queryrequests";
const std::string kQueryCapabilities = "querycapabilities";
const std::string kParams = "params";
const std::string kRequestType = "requesttype";
const std::string kVideoPath = "videopath";
const std::string kVideoType = "videotype";
const std::string kOutputThumbsPath = "outputthumbspath";
const std::string kImagesPath = "imagespath";
const std::string kGroupID = "groupid";
const std::string kObjectID = "objectid";
const std::string kDbFaces = "dbfaces";
const std::string kFileList = "filelist";
const std::string kImagePath = "imagepath";
const std::string kStatus = "status";
const std::string kStarting = "starting";
const std::string kFailed = "failed";
const std::string kComplete = "complete";

}  // namespace protocol

// These sit outside namespace protocol, so callers name them without the protocol:: prefix.
const std::string kMsgTypePing = "ping";
const std::string kRequestTypeCancel = "cancel";
const std::string kMsgKeyDetectionTypes = "detectiontypes";
const std::string kMsgTypeRecoAddFaces = "reco.addFaces";
const std::string kMsgTypeRecoFace = "reco.faceReco";
const std::string kMsgTypeTrackObjectClassification = "track.objectClassification";
const std::string kRequestTypeDetectAnalyze = "detect.analyze";
const std::string kSecretNoClientKey = "241-6078";

// Human-readable texts carried in "failed" progress replies; changing one changes what clients
// receive.
const std::string kPipelineRunFailed = "Pipeline Run FAILED";
const std::string kTooManyQueuedRequests = "Too many requests queued for this client";
const std::string kCancelledBeforeStart = "Request cancelled before it started";
const std::string kServerQueueFull = "Server queue is full: request dropped";

// Sent as is, without a serializer: a progress message with status "failed". Being fixed, it
// cannot carry the refused message's own id, so it gives requestid -1. The trailing line feed ends
// it as one line.
const std::string kParseFailureReply =
    "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":\"message parsing failed\"},"
    "\"status\":\"failed\"},\"requestid\":-1}\n";
