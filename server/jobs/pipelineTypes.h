// The pipeline type names a request can carry.
#pragma once

#include <string>

// Pipeline type names carried by a request record; the scheduler picks the job by them.
extern const std::string kPipelineTypePing;                       // "ping"
extern const std::string kPipelineTypeCancel;                     // "cancel"
extern const std::string kPipelineTypeRecoAddFaces;               // "RecoAddFaces"
extern const std::string kPipelineTypeRecoFace;                   // "RecoFace"
extern const std::string kPipelineTypeRecoFaceVideo;              // "RecoFaceVideo"
extern const std::string kPipelineTypeVideoTrackObjectsClassify;  // "VideoTrackObjectsClassify"
extern const std::string kPipelineTypeVideoDetectAnalyze;         // "VideoDetectAnalyze"
