// What the three classification sub-pipelines answer, one entry per result id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvo/image/Rect.hpp"

// Make/model and colour of vehicles.
struct MMCResults {
    std::vector<std::int32_t> ids;
    std::vector<std::string> makeModels;
    std::vector<float> makeModelScores;
    std::vector<bool> makeModelStables;
    std::vector<std::string> colors;
    std::vector<float> colorScores;
    std::vector<bool> colorStables;
};

// Plate text and state; the ids are the plate ids written.
struct LPRResults {
    std::vector<std::int32_t> ids;
    std::vector<std::string> strings;
    std::vector<float> stringScores;
    std::vector<bool> stringStables;
    std::vector<std::string> states;
    std::vector<float> stateScores;
    std::vector<bool> stateStables;
};

// Age, gender and face score of faces.
struct FaceResults {
    std::vector<std::int32_t> ids;
    std::vector<float> ages;
    std::vector<float> ageScores;
    std::vector<bool> ageStables;
    std::vector<std::string> genders;
    std::vector<float> genderScores;
    std::vector<bool> genderStables;
    std::vector<float> faceScores;
};

// The demuxer's selections of one frame: boxes and their track ids in step.
struct ClassSelection {
    std::vector<kvo::Rect<float>> boxes;
    std::vector<std::int32_t> ids;
};
