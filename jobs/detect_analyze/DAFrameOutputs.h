// One frame's pipeline outputs for one object class.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvo/image/Mat.hpp"
#include "kvo/image/Rect.hpp"

// One frame's outputs for one object class. Entry i of every filled list
// describes the same detection; the class-specific lists stay empty for the
// classes that do not have them.
struct DAFrameOutputs {
    std::vector<float> detScores;
    std::vector<std::int32_t> trackIDs;
    std::vector<kvo::Rect<float>> trackBoxes;
    std::vector<kvo::Mat> trackCrops;
    // plates
    std::vector<std::string> strings;
    std::vector<float> stringScores;
    std::vector<std::string> regions;
    std::vector<float> regionScores;
    // vehicles
    std::vector<std::string> labels;
    std::vector<std::string> makeModels;
    std::vector<float> makeModelScores;
    std::vector<std::string> colors;
    std::vector<float> colorScores;
};
