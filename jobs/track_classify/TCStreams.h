// Stream names of the track-and-classify pipelines: the main pipeline's
// outputs and the three sub-pipelines' inputs and outputs.
#pragma once

#include <string>
#include <vector>

namespace tc::streams {

inline const std::string kTrackBoxes = "trackBoxes";
inline const std::string kTrackLabels = "trackLabels";
inline const std::string kTrackScores = "trackScores";
inline const std::string kTrackIDs = "trackIDs";
inline const std::string kTrackCrops = "trackCrops";
inline const std::string kOneVideoFrame = "oneVideoFrame";
inline const std::string kOneFrameTimestamp = "oneFrameTimestamp";
// The seven main-pipeline outputs.
inline const std::vector<std::string> kMainOutputs = {kTrackBoxes, kTrackLabels,   kTrackScores,      kTrackIDs,
                                                      kTrackCrops, kOneVideoFrame, kOneFrameTimestamp};

// Inputs of each sub-pipeline.
inline const std::string kRgbFrame = "rgbFrame";
// Together with kRgbFrame and kTrackIDs, written once per sub-pipeline pass by runOnce, in
// kSubInputs order.
inline const std::string kBoxes = "boxes";
// kTrackIDs is both a main-pipeline output name and a sub-pipeline input name. The selected ids
// are written under it.
inline const std::vector<std::string> kSubInputs = {kRgbFrame, kBoxes, kTrackIDs};

// Shared by the MMC and face outputs. The LPR outputs have no id stream, so runSubpipelineLPR
// takes its ids from the plates it wrote.
inline const std::string kResultIDs = "resultIDs";

inline const std::string kMakeModels = "makeModels";
inline const std::string kMakeModelScores = "makeModelScores";
inline const std::string kMakeModelStables = "makeModelStables";
inline const std::string kColors = "colors";
inline const std::string kColorScores = "colorScores";
inline const std::string kColorStables = "colorStables";
// The seven MMC streams, in the order runSubpipelineMMC reads them.
inline const std::vector<std::string> kMMCOutputs = {kResultIDs, kMakeModels,  kMakeModelScores, kMakeModelStables,
                                                     kColors,    kColorScores, kColorStables};

inline const std::string kResultStrings = "resultStrings";
inline const std::string kResultStringScores = "resultStringScores";
inline const std::string kResultStringStables = "resultStringStables";
inline const std::string kResultStates = "resultStates";
inline const std::string kResultStateScores = "resultStateScores";
inline const std::string kResultStateStables = "resultStateStables";
// The six LPR streams, in read order. Their entries follow the order of the plate boxes written.
inline const std::vector<std::string> kLPROutputs = {kResultStrings, kResultStringScores, kResultStringStables,
                                                     kResultStates,  kResultStateScores,  kResultStateStables};

inline const std::string kResultAges = "resultAges";
inline const std::string kResultAgeScores = "resultAgeScores";
inline const std::string kResultAgeStables = "resultAgeStables";
inline const std::string kResultGenders = "resultGenders";
inline const std::string kResultGenderScores = "resultGenderScores";
inline const std::string kResultGenderStables = "resultGenderStables";
inline const std::string kResultFaceScores = "resultFaceScores";
// The eight face streams, in the order runSubpipelineFace reads them, ids first.
inline const std::vector<std::string> kFaceOutputs = {kResultIDs,           kResultAges,      kResultAgeScores,
                                                      kResultAgeStables,    kResultGenders,   kResultGenderScores,
                                                      kResultGenderStables, kResultFaceScores};

}  // namespace tc::streams
