// The "object" payloads of the four track records.
#include <string>
#include <vector>

#include "jobs/common/boxText.h"
#include "jobs/common/scores.h"
#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

namespace {

void addCommonKeys(nlohmann::json& payload, const DATrackedObject& track, const std::string& objectType) {
    // Any payload that is not an object, such as null, is replaced by an empty object so the keys
    // below can be set.
    if (!payload.is_object()) payload = nlohmann::json::object();
    payload["objectid"] = track.uid;
    payload["objecttype"] = objectType;
    payload["firstframetimestamp"] = track.firstFrameTimestamp;
    payload["lastframetimestamp"] = track.lastFrameTimestamp;
    payload["bestframetimestamp"] = track.bestFrameTimestamp;
    // scoreJson writes a NaN or infinite score as JSON null.
    payload["detectionscore"] = scoreJson(track.detectionScore);
    // The box is a string such as "[1.000000,2.000000,3.000000,4.000000]", not a JSON array.
    payload["boxatbestframe"] = boxToString(track.boxAtBestFrame);
}

// The uid with the largest sum; the first one in uid order on a tie.
void addStrongestLink(nlohmann::json& payload, const DATrackedObject& track) {
    const std::string* strongest = nullptr;
    // maximum starts at 0, so only a positive sum can win. With no links, or only zero, negative
    // or NaN sums, no "links" key is written.
    float maximum = 0.0f;
    for (const auto& [uid, sum] : track.links) {
        // A strict greater-than keeps the earlier uid when two sums are equal.
        if (sum > maximum) {
            maximum = sum;
            strongest = &uid;
        }
    }
    // Only the single strongest uid is sent, as a one-element array.
    if (strongest) payload["links"] = nlohmann::json::array({*strongest});
}

}  // namespace

bool PplnWrapDetectAnalyze::jsonifyForClient(nlohmann::json& payload, const std::shared_ptr<DATrackedObjectLP>& track) {
    addCommonKeys(payload, *track, "licenseplate");
    // A region shorter than 2 characters counts as unknown. Then no attributes are sent at all.
    if (track->region.size() >= 2) {
        nlohmann::json attributes = {{"region", track->region}, {"regionscore", scoreJson(track->regionScore)}};
        // The string is checked inside the region test, so a plate read without a region sends no
        // string.
        if (track->string.size() >= 2) {
            attributes["string"] = track->string;
            attributes["stringscore"] = scoreJson(track->stringScore);
        }
        payload["attributes"] = std::move(attributes);
    }
    addStrongestLink(payload, *track);
    return true;
}

bool PplnWrapDetectAnalyze::jsonifyForClient(nlohmann::json& payload,
                                             const std::shared_ptr<DATrackedObjectVehicle>& track) {
    // A vehicle's objecttype is its own label, such as "car", not a fixed text.
    addCommonKeys(payload, *track, track->label);
    if (track->makeModel.size() >= 2) {
        // Pieces 1 and 2 become make and model, so "a:b:c" gives make b and model c. With fewer
        // than 3 pieces the whole text fills both.
        const std::vector<std::string> pieces = stringSplit(track->makeModel, ':');
        nlohmann::json attributes;
        if (pieces.size() >= 3) {
            attributes["make"] = pieces[1];
            attributes["model"] = pieces[2];
        } else {
            KVO_LOG_ERROR(kLogger,
                          "PplnWrapDetectAnalyze.jsonifyForClient: trackedVehicle->makeModel.stringSplit "
                          "to mmPieces.size="
                              << pieces.size());
            attributes["make"] = track->makeModel;
            attributes["model"] = track->makeModel;
        }
        // The one make-and-model score fills both makescore and modelscore.
        attributes["makescore"] = scoreJson(track->makeModelScore);
        attributes["modelscore"] = scoreJson(track->makeModelScore);
        // Color is checked inside the make-model test, so a color without a make-model is not
        // sent.
        if (track->color.size() >= 2) {
            attributes["color"] = track->color;
            attributes["colorscore"] = scoreJson(track->colorScore);
        }
        payload["attributes"] = std::move(attributes);
    }
    addStrongestLink(payload, *track);
    return true;
}

bool PplnWrapDetectAnalyze::jsonifyForClient(nlohmann::json& payload,
                                             const std::shared_ptr<DATrackedObjectPerson>& track) {
    // Persons and faces send only the common keys, with no attributes and no links.
    addCommonKeys(payload, *track, "person");
    return true;
}

bool PplnWrapDetectAnalyze::jsonifyForClient(nlohmann::json& payload,
                                             const std::shared_ptr<DATrackedObjectFace>& track) {
    addCommonKeys(payload, *track, "face");
    return true;
}
