// The track documents: the "object" payload and the final output document.
#include <string>
#include <vector>

#include "jobs/common/scores.h"
#include "jobs/common/truncateInt32.h"
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "jobs/track_classify/TCLabels.h"
#include "kvo/log/log.hpp"
#include "server/messaging/jsonText.h"

// Turns stored tracks into JSON: the per-track "object" message that sendObject publishes, and the
// final document that buildOutputJson writes into a string. The message carries common keys for
// every track, plus label-specific attributes found through the kPayloadKinds table. The final
// document lists every stored track except standalone plates. A plate appears only through a
// vehicle's lpAssocID, placed just before that vehicle, and addedToOutput keeps it from appearing
// twice. Config thresholds filter the vehicle and plate attributes kept, and a frames section maps
// each frame timestamp to its boxes by track id.
static const char* const kLogger = "root";

namespace {

const char* const kAttributes = "attributes";
// A face's age and gender are reported once their score passes this.
const double kFacePayloadScoreMin = 0.01;

void carAttributes(nlohmann::json& payload, const TrackedObject& car) {
    // The make/model text is split on ':', fields 1 and 2 being make and model, and both scores
    // reuse the one make/model score. Example: "a:M:N" gives make M and model N here, while the
    // final document needs exactly four fields and would log it as malformed.
    const std::vector<std::string> pieces = stringSplit(car.makeModel, ':');
    if (pieces.size() < 3) return;
    payload[kAttributes] = {{"make", pieces[1]},
                            {"model", pieces[2]},
                            {"makescore", scoreJson(car.makeModelScore)},
                            {"modelscore", scoreJson(car.makeModelScore)},
                            {"color", car.color},
                            {"colorscore", scoreJson(car.colorScore)}};
}

void faceAttributes(nlohmann::json& payload, const TrackedObject& face) {
    nlohmann::json attributes = {{"score", scoreJson(face.faceOverallScore)}};
    // Age and gender keys wait until their score passes 0.01; the overall face score is always
    // written. Example: ageScore 0.005 with genderScore 0.3 gives score, gender and genderscore
    // only.
    if (static_cast<double>(face.ageScore) > kFacePayloadScoreMin) {
        attributes["age"] = scoreJson(face.age);
        attributes["agescore"] = scoreJson(face.ageScore);
    }
    if (static_cast<double>(face.genderScore) > kFacePayloadScoreMin) {
        attributes["gender"] = face.gender;
        attributes["genderscore"] = scoreJson(face.genderScore);
    }
    payload[kAttributes] = std::move(attributes);
}

// The plate text is not reported without a state.
void plateAttributes(nlohmann::json& payload, const TrackedObject& plate) {
    // An empty or one-character state leaves the payload with no attributes key.
    if (plate.lpState.size() <= 1) return;
    payload[kAttributes] = {{"region", plate.lpState},
                            {"regionscore", scoreJson(plate.lpStateScore)},
                            {"string", plate.lpString},
                            {"stringscore", scoreJson(plate.lpStringScore)}};
}

void noAttributes(nlohmann::json&, const TrackedObject&) {}

struct PayloadKind {
    const std::string& label;
    void (*addAttributes)(nlohmann::json& payload, const TrackedObject& object);
};

// Any other label, including other vehicle labels such as bus, finds no entry here, and
// jsonifyForEventArchive then logs it and returns false.
const PayloadKind kPayloadKinds[] = {
    {tc::kCar, carAttributes},
    {tc::kFace, faceAttributes},
    {tc::kLicenseplate, plateAttributes},
    {tc::kPerson, noAttributes},
};

nlohmann::json attribute(const nlohmann::json& name, float confidence) {
    return {{"name", name}, {"confidence", scoreJson(confidence)}};
}

bool isVehicle(const std::string& label) {
    for (const std::string& vehicle : tc::kVehicleLabels) {
        if (label == vehicle) return true;
    }
    return false;
}

// Box corners as [left, top, right, bottom], each sum formed in float.
nlohmann::json boxCorners(const kvo::Rect<float>& box) {
    return {truncateToInt32(box.x), truncateToInt32(box.y), truncateToInt32(box.x + box.width),
            truncateToInt32(box.y + box.height)};
}

nlohmann::json timesOf(const TrackedObject& object, const std::string& type) {
    return {{"id", object.id},
            {"uid", object.uid},
            {"type", type},
            {"firstFrameTimestamp", object.firstFrameTimestamp},
            {"bestFrameTimestamp", object.bestFrameTimestamp},
            {"lastFrameTimestamp", object.lastFrameTimestamp}};
}

}  // namespace

bool PplnWrapTrackObjectsClassify::jsonifyForEventArchive(nlohmann::json& payload, const TrackedObject& object) {
    // An existing object payload keeps its other keys; the keys below overwrite same-named ones.
    if (!payload.is_object()) payload = nlohmann::json::object();
    payload["objectid"] = object.uid;
    payload["objecttype"] = object.label;
    payload["firstframetimestamp"] = object.firstFrameTimestamp;
    payload["lastframetimestamp"] = object.lastFrameTimestamp;
    payload["bestframetimestamp"] = object.bestFrameTimestamp;
    payload["detectionscore"] = scoreJson(object.detectionScore);
    for (const PayloadKind& kind : kPayloadKinds) {
        if (kind.label != object.label) continue;
        kind.addAttributes(payload, object);
        return true;
    }
    KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.jsonifyForEventArchive: UNKNOWN label=" << object.label);
    return false;
}

void PplnWrapTrackObjectsClassify::sendObject(const TrackedObject& object) {
    nlohmann::json payload = nlohmann::json::object();
    // An unknown label is logged by jsonifyForEventArchive; its common keys still go out.
    jsonifyForEventArchive(payload, object);
    sendSubscribed("object", payload);
}

bool PplnWrapTrackObjectsClassify::buildOutputJson(std::string& out) {
    // audioRegions is always an empty array.
    nlohmann::json document = {{"audioRegions", nlohmann::json::array()}, {"objects", nlohmann::json::array()}};
    nlohmann::json& objects = document["objects"];
    for (const auto& [id, object] : _objectsByTrackID) {
        // Every vehicle label becomes type "vehicle", with the detector label kept as
        // attributes.type.
        const std::string type = isVehicle(object->label) ? tc::kVehicle : object->label;
        // Plates are never listed on their own; appendAssociatedPlate adds those a vehicle links
        // to.
        if (type == tc::kLicenseplate) {
            KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.buildOutputJson: SKIP licenseplate id="
                                        << id << "  kLicenseplate stateScore=" << object->lpStateScore
                                        << "  state=" << object->lpState << "  lpStringScore=" << object->lpStringScore
                                        << "  string=" << object->lpString);
            continue;
        }
        nlohmann::json entry = timesOf(*object, type);
        entry["detectionScore"] = scoreJson(object->detectionScore);
        if (type == tc::kVehicle) {
            nlohmann::json& attributes = entry[kAttributes] = {{"type", object->label}};
            KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.buildOutputJson: id="
                                      << id << "  vehicle type=" << object->label << "  makeModel_raw="
                                      << object->makeModel << "  makeModelScore=" << object->makeModelScore);
            // The thresholds are strict: a score equal to one is dropped.
            if (object->colorScore > _thresholdMMCColor) {
                attributes["color"] = attribute(object->color, object->colorScore);
            }
            if (object->makeModelScore > _thresholdMMCMakeModel) {
                const std::vector<std::string> pieces = stringSplit(object->makeModel, ':');
                if (pieces.size() == 4) {
                    attributes["make"] = attribute(pieces[1], object->makeModelScore);
                    attributes["model"] = attribute(pieces[2], object->makeModelScore);
                } else {
                    KVO_LOG_ERROR(kLogger,
                                  "PplnWrapTrackObjectsClassify.buildOutputJson: MMC string format is "
                                  "wrong, missing custom labels text file?");
                }
            }
            // The plate is pushed before this vehicle's own entry, so in objects it comes first.
            if (object->lpAssocID != -1) appendAssociatedPlate(objects, *object);
        } else if (type == tc::kFace) {
            KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.buildOutputJson: id="
                                      << id << "  kFace type=" << object->label << "  gender=" << object->gender
                                      << "  age=" << object->age);
            // Age is written truncated to an integer, with no minimum score unlike the message
            // payload.
            entry[kAttributes] = {{"age", attribute(truncateToInt32(object->age), object->ageScore)},
                                  {"gender", attribute(object->gender, object->genderScore)}};
        }
        object->addedToOutput = true;
        objects.push_back(std::move(entry));
    }
    // frames appears only when some frame was kept; its keys are decimal timestamps, then track
    // ids.
    if (!_trackedFrames.empty()) {
        nlohmann::json& frames = document["frames"] = nlohmann::json::object();
        for (const auto& frame : _trackedFrames) {
            // A later frame with the same timestamp replaces the earlier one.
            nlohmann::json& boxes = frames[std::to_string(frame->frameTimestamp)] = nlohmann::json::object();
            for (const auto& box : frame->objectBoxes) boxes[std::to_string(box->id)] = boxCorners(box->box);
        }
    }
    out = compactJson(document);
    return true;
}

void PplnWrapTrackObjectsClassify::appendAssociatedPlate(nlohmann::json& objects, const TrackedObject& vehicle) {
    const auto found = _objectsByTrackID.find(vehicle.lpAssocID);
    if (found == _objectsByTrackID.end() || found->second->label != tc::kLicenseplate) {
        KVO_LOG_ERROR(kLogger,
                      "PplnWrapTrackObjectsClassify.buildOutputJson: NOT FOUND lpVehicleID=" << vehicle.lpAssocID);
        return;
    }
    TrackedObject& plate = *found->second;
    // A plate already marked is not appended again, so two vehicles sharing a plate list it once,
    // linked to the first.
    if (plate.addedToOutput) {
        KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.buildOutputJson: already added lpAssocID="
                                  << plate.id << "  string=" << plate.lpString);
        return;
    }
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.buildOutputJson: id="
                              << vehicle.id << "  uid=" << vehicle.uid << "  associated LP id=" << plate.id
                              << "  uid=" << plate.uid << "  kLicenseplate stateScore=" << plate.lpStateScore
                              << "  state=" << plate.lpState << "  lpStringScore=" << plate.lpStringScore
                              << "  string=" << plate.lpString);
    nlohmann::json entry = timesOf(plate, tc::kLicenseplate);
    // String and region go out only together, gated by the region score alone; the entry itself is
    // listed either way.
    if (plate.lpStateScore > _thresholdLPregion) {
        entry[kAttributes] = {{"string", attribute(plate.lpString, plate.lpStringScore)},
                              {"region", attribute(plate.lpState, plate.lpStateScore)}};
    }
    // links holds the uid of the vehicle that pulled the plate in.
    entry["links"] = nlohmann::json::array({vehicle.uid});
    plate.addedToOutput = true;
    objects.push_back(std::move(entry));
}

std::string PplnWrapTrackObjectsClassify::getOutFilePath() const {
    // setParams checks that this path's folder is a directory before the job starts.
    return _requestInfo->getString("outputThumbsPath") + "/VexaTemp.txt";
}
