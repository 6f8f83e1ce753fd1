// The track-and-classify job's track store records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvo/image/Mat.hpp"
#include "kvo/image/Rect.hpp"

// One track of the job. Every field exists whatever the label; the rules use
// those of the label: a car its colour, make/model and plate association, a
// plate its text and state, a face its age, gender and face score, a person
// its target score. Touched only by the job's reader thread, then by Wait
// after the reader has been joined.
struct TrackedObject {
    // Draws a new uid; `firstFrameTimestamp` also sets bestFrameTimestamp.
    TrackedObject(std::int32_t id, std::string label, float detectionScore, std::int64_t firstFrameTimestamp,
                  std::int64_t lastFrameTimestamp);

    std::int32_t id;
    std::string uid;
    std::int64_t firstFrameTimestamp;
    std::int64_t lastFrameTimestamp;
    std::int64_t bestFrameTimestamp;
    std::string label;
    bool addedToOutput = false;
    float detectionScore;

    std::string color;
    float colorScore = -0.1f;
    bool colorStable = false;
    std::string makeModel;
    float makeModelScore = -0.1f;
    bool makeModelStable = false;

    float lpAssocReplaceScore = -0.1f;
    float lpAssocArea = -0.1f;
    std::int32_t lpAssocID = -1;  // none

    std::string lpString;
    float lpStringScore = -0.1f;
    bool lpStringStable = false;
    // The frame whose reading last changed the text (better or newly stable):
    // the plate may join a car in that frame. None before the first change.
    std::optional<std::int64_t> lpStringReadAt;
    std::string lpState;
    float lpStateScore = -0.1f;
    bool lpStateStable = false;

    // Reported for every face, also one whose age never arrived.
    float age = 0;
    float ageScore = -0.1f;
    bool ageStable = false;
    std::string gender;
    float genderScore = -0.1f;
    bool genderStable = false;
    float faceOverallScore = -0.1f;

    float targetScore = -0.1f;
};

// One box of a processed frame, as the main pipeline reported it.
struct ObjectBox {
    std::int32_t id;
    kvo::Rect<float> box;
};

// One processed frame that held at least one track.
struct TrackedFrame {
    std::int64_t frameTimestamp;
    std::vector<std::shared_ptr<ObjectBox>> objectBoxes;
};
