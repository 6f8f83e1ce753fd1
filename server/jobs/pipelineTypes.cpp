// The pipeline type names a request can carry.
#include "server/jobs/pipelineTypes.h"

// These are namespace-scope strings, so their initialisation order relative to other files is
// unspecified. For that reason the job factory builds its map on first use. Matching against them
// is exact.
const std::string kPipelineTypePing = "ping";
const std::string kPipelineTypeCancel = "cancel";
const std::string kPipelineTypeRecoAddFaces = "RecoAddFaces";
const std::string kPipelineTypeRecoFace = "RecoFace";
const std::string kPipelineTypeRecoFaceVideo = "RecoFaceVideo";
const std::string kPipelineTypeVideoTrackObjectsClassify = "VideoTrackObjectsClassify";
const std::string kPipelineTypeVideoDetectAnalyze = "VideoDetectAnalyze";
