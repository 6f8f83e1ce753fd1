// Track records built from a frame's outputs, and box areas.
#include "jobs/detect_analyze/DATrackedObject.h"

#include "jobs/common/truncateInt32.h"
#include "server/messaging/generateUUID.h"

// Copies detection `index` from the four base lists of `outputs`. The first, last and best frame
// timestamps all start at this frame, so a new track's best frame is its first frame. Each call
// draws a new uid, so two records built from the same detection still differ in uid. links starts
// empty.
DATrackedObject::DATrackedObject(const DAFrameOutputs& outputs, std::size_t index, std::int64_t frameTimestamp)
    : trackID(outputs.trackIDs[index]),
      uid(generateUUID()),
      firstFrameTimestamp(frameTimestamp),
      lastFrameTimestamp(frameTimestamp),
      bestFrameTimestamp(frameTimestamp),
      detectionScore(outputs.detScores[index]),
      boxAtBestFrame(outputs.trackBoxes[index]),
      cropAtBestFrame(outputs.trackCrops[index]) {}

// Both stringScore and bestStringScore start from this detection's string score. The plate lists
// (strings, stringScores, regions, regionScores) must also hold `index`.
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

// The area is taken from the same box that is stored in boxAtBestFrame, so both describe the best
// frame.
DATrackedObjectPerson::DATrackedObjectPerson(const DAFrameOutputs& outputs, std::size_t index,
                                             std::int64_t frameTimestamp)
    : DATrackedObject(outputs, index, frameTimestamp), areaAtBestFrame(boxArea(outputs.trackBoxes[index])) {}

// Example: a 10.5 by 4 box gives 42.0, stored as 42; a 3.9 by 1 box gives 3.9, truncated to 3.
std::int32_t boxArea(const kvo::Rect<float>& box) { return truncateToInt32(box.width * box.height); }
