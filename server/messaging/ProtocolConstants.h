// The wire protocol's keys and values, shared by readers and writers.
#pragma once

#include <string>

// Keys and values of the wire protocol; compared exactly, case-sensitive.
namespace protocol {

extern const std::string kMsgType;            // "msgtype"
extern const std::string kRequestID;          // "requestid"
extern const std::string kClientKey;          // "clientkey"
extern const std::string kClient;             // "client"
extern const std::string kRequest;            // "request"
extern const std::string kFrame;              // "frame"
extern const std::string kFrameBatch;         // "framebatch"
extern const std::string kObject;             // "object"
extern const std::string kProgress;           // "progress"
extern const std::string kConnect;            // "connect"
extern const std::string kReconnect;          // "reconnect"
extern const std::string kQueryRequests;      // "queryrequests"
extern const std::string kQueryCapabilities;  // "querycapabilities"
extern const std::string kParams;             // "params"
extern const std::string kRequestType;        // "requesttype"
extern const std::string kVideoPath;          // "videopath"
extern const std::string kVideoType;          // "videotype"
extern const std::string kOutputThumbsPath;   // "outputthumbspath"
extern const std::string kImagesPath;         // "imagespath"
extern const std::string kGroupID;            // "groupid"
extern const std::string kObjectID;           // "objectid"
extern const std::string kDbFaces;            // "dbfaces"
extern const std::string kFileList;           // "filelist"
extern const std::string kImagePath;          // "imagepath"
extern const std::string kStatus;             // "status"
extern const std::string kStarting;           // "starting"
extern const std::string kFailed;             // "failed"
extern const std::string kComplete;           // "complete"

}  // namespace protocol

extern const std::string kMsgTypePing;                       // "ping"
extern const std::string kRequestTypeCancel;                 // "cancel"
extern const std::string kMsgKeyDetectionTypes;              // "detectiontypes"
extern const std::string kMsgTypeRecoAddFaces;               // "reco.addFaces"
extern const std::string kMsgTypeRecoFace;                   // "reco.faceReco"
extern const std::string kMsgTypeTrackObjectClassification;  // "track.objectClassification"
extern const std::string kRequestTypeDetectAnalyze;          // "detect.analyze"
extern const std::string kSecretNoClientKey;                 // "241-6078"

// The final "failed" progress text of a request whose run failed.
extern const std::string kPipelineRunFailed;  // "Pipeline Run FAILED"

// The "failed" progress text of a request refused because its client has
// MaxQueuedRequestsPerClient requests waiting already.
extern const std::string kTooManyQueuedRequests;

// The "failed" progress text of a job dropped, or refused, because the jobs
// waiting reached MaxQueuedRequests or MaxQueuedBytes and its client held the
// most bytes of them.
extern const std::string kServerQueueFull;  // "Server queue is full: request dropped"

// The "failed" progress text of a queued request that a cancel took out of
// the queue before a worker started it.
extern const std::string kCancelledBeforeStart;  // "Request cancelled before it started"

// The fixed reply to an incoming message the schema refuses (111 bytes, line feed included).
extern const std::string kParseFailureReply;
