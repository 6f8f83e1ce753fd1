// Links between plates and the vehicles they lie in, summed over frames.
#include "jobs/common/boxOverlap.h"
#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

namespace {

// A plate links to a vehicle only when strictly more than 85% of the plate's area lies inside the
// vehicle box.
const float kPlateInVehicleMin = 0.85f;

}  // namespace

bool PplnWrapDetectAnalyze::linkPlatesToVehicles(const DAFrameOutputs& outputsLP,
                                                 const DAFrameOutputs& outputsVehicle) {
    // Boxes are read by the positions of trackIDs. So a size mismatch refuses the whole frame, and
    // no link is added.
    if (outputsLP.trackBoxes.size() != outputsLP.trackIDs.size() ||
        outputsVehicle.trackBoxes.size() != outputsVehicle.trackIDs.size()) {
        KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.linkPlatesToVehicles: ERROR list sizes differ  trackIDsLP="
                                   << outputsLP.trackIDs.size() << "  trackBoxesLP=" << outputsLP.trackBoxes.size()
                                   << "  trackIDsVehicle=" << outputsVehicle.trackIDs.size()
                                   << "  trackBoxesVehicle=" << outputsVehicle.trackBoxes.size());
        return false;
    }
    for (std::size_t i = 0; i < outputsLP.trackIDs.size(); ++i) {
        // With no vehicles in the frame no plate can link, so each plate is skipped.
        if (outputsVehicle.trackIDs.empty()) continue;
        const kvo::Rect<float>& plateBox = outputsLP.trackBoxes[i];
        bool found = false;
        std::size_t candidate = 0;
        float fraction = 0.0f;
        // Each vehicle above the threshold overwrites the one before it. The last qualifying
        // vehicle in list order wins, not the largest share: shares 0.9 then 0.86 pick the second.
        for (std::size_t j = 0; j < outputsVehicle.trackIDs.size(); ++j) {
            const float f = shareInside(plateBox, outputsVehicle.trackBoxes[j]);
            if (f > kPlateInVehicleMin) {
                found = true;
                candidate = j;
                fraction = f;
            }
        }
        if (!found) continue;
        const auto plate = findByIDlp(outputsLP.trackIDs[i]);
        const auto vehicle = findByIDvehicle(outputsVehicle.trackIDs[candidate]);
        // A detection with no track gives null here, after findByID logs an error, and the pair is
        // skipped. A plate whose string score was too low to create one is such a case.
        if (!plate || !vehicle) continue;
        // Both sides add the same fraction once per frame, so a sum grows with the frames the
        // plate spends inside the vehicle. operator[] starts a new uid at 0.
        plate->links[vehicle->uid] += fraction;
        vehicle->links[plate->uid] += fraction;
    }
    return true;
}
