// Track records built from a frame's outputs, and box areas.
#include "jobs/detect_analyze/DATrackedObject.h"

#include <cmath>
#include <limits>

#include "server/messaging/generateUUID.h"

DATrackedObject::DATrackedObject(const DAFrameOutputs& outputs, std::size_t index, std::int64_t frameTimestamp)
    : trackID(outputs.trackIDs[index]),
      uid(generateUUID()),
      firstFrameTimestamp(frameTimestamp),
      lastFrameTimestamp(frameTimestamp),
      bestFrameTimestamp(frameTimestamp),
      detectionScore(outputs.detScores[index]),
      boxAtBestFrame(outputs.trackBoxes[index]),
      cropAtBestFrame(outputs.trackCrops[index]) {}

DATrackedObjectLP::DATrackedObjectLP(const DAFrameOutputs& outputs, std::size_t index, std::int64_t frameTimestamp)
    : DATrackedObject(outputs, index, frameTimestamp),
      regionScore(outputs.regionScores[index]),
      stringScore(outputs.stringScores[index]),
      bestStringScore(outputs.stringScores[index]),
      region(outputs.regions[index]),
      string(outputs.strings[index]) {}

DATrackedObjectVehicle::DATrackedObjectVehicle(const DAFrameOutputs& outputs, std::size_t index,
                                               std::int64_t frameTimestamp)
    : DATrackedObject(outputs, index, frameTimestamp),
      makeModelScore(outputs.makeModelScores[index]),
      colorScore(outputs.colorScores[index]),
      makeModel(outputs.makeModels[index]),
      color(outputs.colors[index]),
      label(outputs.labels[index]) {}

DATrackedObjectPerson::DATrackedObjectPerson(const DAFrameOutputs& outputs, std::size_t index,
                                             std::int64_t frameTimestamp)
    : DATrackedObject(outputs, index, frameTimestamp), areaAtBestFrame(boxArea(outputs.trackBoxes[index])) {}

std::int32_t boxArea(const kvo::Rect<float>& box) {
    const float area = box.width * box.height;
    // A float outside the int32 range (or NaN) has no defined conversion.
    if (std::isnan(area)) return 0;
    if (area >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (area < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(area);
}
