// One frame of the track-and-classify reader: the main pipeline's values, the
// selections made of them and what the sub-pipelines answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/track_classify/TCResults.h"
#include "kvo/engine/Variant.hpp"
#include "kvo/image/Mat.hpp"
#include "kvo/image/Rect.hpp"

// The main pipeline's values of one pass; the lists are one entry per track.
struct TCFrame {
    std::vector<std::int32_t> trackIDs;
    std::vector<kvo::Rect<float>> trackBoxes;
    std::vector<std::string> trackLabels;
    std::vector<float> trackScores;
    std::vector<kvo::Mat> trackCrops;
    kvo::Mat image;
    kvo::Rational timestamp;
};

// The demuxer's four selections of one frame.
struct TCSelections {
    ClassSelection vehicles;
    ClassSelection plates;
    ClassSelection faces;
    ClassSelection persons;
};

// The three sub-pipelines' answers for one frame.
struct TCAnalytics {
    MMCResults mmc;
    LPRResults lpr;
    FaceResults face;
};
