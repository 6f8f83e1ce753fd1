// Track records of the detect-and-analyse job, one struct per object class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "jobs/detect_analyze/DAFrameOutputs.h"
#include "kvo/image/Mat.hpp"
#include "kvo/image/Rect.hpp"

// Common part of a detect-and-analyse track. The records have no virtual
// operations: each class is handled by its own functions.
struct DATrackedObject {
    DATrackedObject() = default;
    // From detection `index` of `outputs` (whose base lists must hold it), with a new uid.
    DATrackedObject(const DAFrameOutputs& outputs, std::size_t index, std::int64_t frameTimestamp);

    std::int32_t trackID = 0;
    std::string uid;
    std::int64_t firstFrameTimestamp = 0;
    std::int64_t lastFrameTimestamp = 0;
    std::int64_t bestFrameTimestamp = 0;
    float detectionScore = 0.0f;
    kvo::Rect<float> boxAtBestFrame;
    kvo::Mat cropAtBestFrame;
    // uid of the linked object -> accumulated overlap
    std::map<std::string, float> links;
};

struct DATrackedObjectLP : DATrackedObject {
    DATrackedObjectLP() = default;
    DATrackedObjectLP(const DAFrameOutputs& outputs, std::size_t index, std::int64_t frameTimestamp);

    float regionScore = 0.0f;
    float stringScore = 0.0f;
    float bestStringScore = 0.0f;
    std::string region;
    std::string string;
};

struct DATrackedObjectVehicle : DATrackedObject {
    DATrackedObjectVehicle() = default;
    DATrackedObjectVehicle(const DAFrameOutputs& outputs, std::size_t index, std::int64_t frameTimestamp);

    float makeModelScore = 0.0f;
    float colorScore = 0.0f;
    std::string makeModel;
    std::string color;
    std::string label;
};

struct DATrackedObjectPerson : DATrackedObject {
    DATrackedObjectPerson() = default;
    DATrackedObjectPerson(const DAFrameOutputs& outputs, std::size_t index, std::int64_t frameTimestamp);

    std::int32_t areaAtBestFrame = 0;
};

struct DATrackedObjectFace : DATrackedObject {
    using DATrackedObject::DATrackedObject;
};

// Width times height in float, truncated toward zero; NaN gives 0 and values
// beyond the int32 range saturate.
std::int32_t boxArea(const kvo::Rect<float>& box);
