// Which licence plate of a frame belongs to a car.
#include "jobs/track_classify/TCPlateAssociation.h"

#include <ostream>

#include "jobs/common/boxOverlap.h"
#include "jobs/common/scores.h"
#include "jobs/track_classify/TCLabels.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

namespace {

// Every line about a plate candidate starts with this prefix, so it reads as part of
// updateTracksCar's log.
const char* const kPrefix = "PplnWrapTrackObjectsClassify.updateTracksCar: ";

// Linear scan that returns the first box with this track id. Null when the frame has none.
const ObjectBox* findBox(const TrackedFrame& frame, std::int32_t id) {
    for (const auto& box : frame.objectBoxes) {
        if (box->id == id) return box.get();
    }
    return nullptr;
}

// How each line about one candidate plate begins.
struct PlateLead {
    const TrackedObject& vehicle;
    const TrackedObject& plate;
};

// Prints the prefix, the vehicle's id and the candidate plate's text.
std::ostream& operator<<(std::ostream& out, const PlateLead& lead) {
    return out << kPrefix << "id=" << lead.vehicle.id << "  string=" << lead.plate.lpString;
}

}  // namespace

const TrackedFrame* findTrackedFrame(const std::vector<std::shared_ptr<TrackedFrame>>& frames, std::int64_t t) {
    // A reverse scan, so repeated lookups of the newest frame's timestamp cost one comparison.
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        if ((*frame)->frameTimestamp == t) return frame->get();
    }
    return nullptr;
}

bool associatePlate(TrackedObject& vehicle, std::int64_t t, const TrackedFrame& frame,
                    const std::map<std::int32_t, std::shared_ptr<TrackedObject>>& store) {
    const ObjectBox* vehicleBox = findBox(frame, vehicle.id);
    if (!vehicleBox) {
        KVO_LOG_WARNING(kLogger, kPrefix << "NOT bFoundThisVehicle id=" << vehicle.id);
        return false;
    }
    bool changed = false;
    for (const auto& box : frame.objectBoxes) {
        // Every box of the frame is tried, the vehicle's own box included. Ids missing from the
        // store are logged and skipped.
        const auto found = store.find(box->id);
        if (found == store.end()) {
            KVO_LOG_ERROR(kLogger, kPrefix << "NOT FOUND frameObject.id=" << box->id);
            continue;
        }
        const TrackedObject& plate = *found->second;
        if (plate.label != tc::kLicenseplate) continue;
        const PlateLead lead{vehicle, plate};
        // Only plates whose text was set at this very frame take part.
        if (plate.lpStringReadAt != t) {
            KVO_LOG_DETAIL(kLogger, lead << "  lpAssoc FAIL");
            continue;
        }
        // Written as a negation so that a NaN score is rejected too. A one-character text never
        // qualifies.
        if (!(plate.lpStringScore > 0.0f) || plate.lpString.size() < 2) {
            KVO_LOG_DETAIL(kLogger, lead << "  lpAssoc FAIL for lpStringScore=" << plate.lpStringScore
                                         << "  lpString.length=" << plate.lpString.size());
            continue;
        }
        const float overlapRatio = shareInside(box->box, vehicleBox->box);
        // A ratio above 1 is only logged. Such a plate still passes the overlap test.
        if (overlapRatio > 1.0f) {
            KVO_LOG_ERROR(kLogger, kPrefix << "UNEXPECTED overlapRatio=" << overlapRatio);
        }
        // Rejects exactly 0.9 and NaN as well. A plate box lying 0.95 inside the vehicle box
        // passes.
        if (!(overlapRatio > kOverlapMin)) {
            KVO_LOG_DETAIL(
                kLogger, lead << "  lpAssoc FAIL for overlapRatio=" << overlapRatio << "  kOverlapMin=" << kOverlapMin);
            continue;
        }
        // Example: overlap 0.95 plus text score 0.8 gives 1.75. A later plate then needs more than
        // 1.75 to replace this one.
        const float replaceScore = overlapRatio + plate.lpStringScore;
        if (!scoreBeats(replaceScore, vehicle.lpAssocReplaceScore)) {
            KVO_LOG_DETAIL(kLogger, lead << "  lpAssoc FAIL for replaceScore=" << replaceScore
                                         << "  lpAssocReplaceScore=" << vehicle.lpAssocReplaceScore);
            continue;
        }
        KVO_LOG_DETAIL(kLogger, lead << "  update associated LP with string=" << plate.lpString);
        vehicle.lpAssocReplaceScore = replaceScore;
        // Stores the plate box's area, not the vehicle's, along with its track id.
        vehicle.lpAssocArea = box->box.width * box->box.height;
        vehicle.lpAssocID = box->id;
        changed = true;
    }
    return changed;
}
