// Attribute rules: which tracks the sub-pipelines see, and what their answers change.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "jobs/common/scores.h"
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "jobs/track_classify/TCAttributeRule.h"
#include "jobs/track_classify/TCLabels.h"
#include "jobs/track_classify/TCPlateAssociation.h"
#include "kvo/log/log.hpp"

// Routes each frame's tracks to the car, plate, face and person sub-pipelines, then folds their
// answers back into the stored tracks in _objectsByTrackID. trackedObjectsDemuxer picks one
// selection per track by label and skips stored tracks whose attributes are already all stable.
// The updateTracks methods then read each result and look its id up in the store. They run
// applyAttributeRule through updateAttribute for every attribute, and move the track's best view
// and thumbnail when a score improves. A track that changed is sent once per result with
// sendObject. An update method stops with false at the first result id the store lacks, keeping
// what it already applied.
static const char* const kLogger = "root";

namespace {

// A make/model or face score must beat the stored one by more than this to move the best view.
const float kBestViewMargin = 0.01f;

// What an unstable update adds after its score.
enum class UnstableTail { None, FrameIndex, FrameIndexAndOldScore };

// The detail lines of one attribute's updates; each lead is followed by the value.
struct AttributeTexts {
    const char* stableBetter;
    bool stableBetterScore;  // "  score=" follows the value
    const char* newlyStable;
    const char* unstableBetter;
    // Only kMakeModel sets this, so only make/model values are wrapped in double quotes in
    // unstable lines.
    bool quoteUnstableValue;
    UnstableTail unstableTail;
};

const AttributeTexts kPlateText = {"  stable better string score: ", false, "  newly stable string=",
                                   "  unstable better string=",      false, UnstableTail::FrameIndex};
const AttributeTexts kPlateState = {"  stable better lpState score: ", false, "  newly stable lpState=",
                                    "  unstable better lpState=",      false, UnstableTail::None};
const AttributeTexts kColor = {
    "  stable better color=", true, "  newly stable color=", "  unstable better color=", false, UnstableTail::None};
const AttributeTexts kMakeModel = {"  stable better MakeModel=",   true, "  newly stable MakeModel=",
                                   "  unstable better MakeModel=", true, UnstableTail::FrameIndexAndOldScore};
const AttributeTexts kAge = {
    "  stable better age=", true, "  newly stable age=", "  unstable better age=", false, UnstableTail::None};
const AttributeTexts kGender = {
    "  stable better gender=", true, "  newly stable gender=", "  unstable better gender=", false, UnstableTail::None};

// Applies the rule to one attribute and logs an update under `prefix` + id.
template <class Value>
AttributeUpdate updateAttribute(const char* prefix, std::int32_t id, const AttributeTexts& texts,
                                AttributeSlot<Value> slot, const Value& value, float score, bool stable,
                                std::int32_t frameIndex) {
    // Read before the rule runs, so an unstable make/model line can show the score the update
    // replaced.
    const float oldScore = slot.score;
    const AttributeUpdate update = applyAttributeRule(slot, value, score, stable);
    // The update kind is returned whatever the log level; the text is only built when detail
    // logging is on.
    if (update == AttributeUpdate::None || !kvo::log::enabled(kvo::log::detail)) return update;
    std::ostringstream line;
    line << prefix << id;
    switch (update) {
        case AttributeUpdate::StableBetter:
            line << texts.stableBetter << value;
            if (texts.stableBetterScore) line << "  score=" << score;
            break;
        case AttributeUpdate::NewlyStable: line << texts.newlyStable << value << "  score=" << score; break;
        case AttributeUpdate::UnstableBetter:
            line << texts.unstableBetter;
            if (texts.quoteUnstableValue) {
                line << '"' << value << '"';
            } else {
                line << value;
            }
            line << "  score=" << score;
            // frameIndex is the track's place in the frame's trackIDs, which callers pass as -1
            // when the track is absent there.
            if (texts.unstableTail != UnstableTail::None) line << "  inputTracksIndex=" << frameIndex;
            if (texts.unstableTail == UnstableTail::FrameIndexAndOldScore) line << "  oldScore=" << oldScore;
            break;
        case AttributeUpdate::None: break;
    }
    KVO_LOG_DETAIL(kLogger, line.str());
    return update;
}

// NewlyStable and None leave the best view alone: only a better answer, stable or not, can move
// it.
bool movesBestView(AttributeUpdate update) {
    return update == AttributeUpdate::StableBetter || update == AttributeUpdate::UnstableBetter;
}

// How many results to read: the shortest list, so that no list is read past
// its end; a list that does not hold one entry per id is logged.
std::size_t resultCount(const char* operation, std::size_t ids, std::initializer_list<std::size_t> lists) {
    // Example: ids=5 with lists sized 5,5,4,5,5,5 gives count 4 and logs sizes="5,5,4,5,5,5" and
    // processed=4; a list longer than ids never raises the count above ids, but is still logged.
    std::size_t count = ids;
    bool parallel = true;
    std::string sizes;
    for (std::size_t size : lists) {
        parallel = parallel && size == ids;
        count = std::min(count, size);
        sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
    }
    if (!parallel) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify." << operation
                                                               << ": UNEXPECTED result sizes differ  ids.size=" << ids
                                                               << "  sizes=" << sizes << "  processed=" << count);
    }
    return count;
}

// The stored track of a result id, or null after the operation's error line:
// the sub-pipelines answer only for tracks the store holds.
TrackedObject* storedTrack(const std::map<std::int32_t, std::shared_ptr<TrackedObject>>& store, std::int32_t id,
                           const char* notFound) {
    // The pointer belongs to the map's shared_ptr and stays valid while that entry is held.
    const auto found = store.find(id);
    if (found != store.end()) return found->second.get();
    KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify." << notFound << "  id=" << id);
    return nullptr;
}

// How the demuxer routes a track of one label.
struct Route {
    // label and selection refer to tc constants and the demuxer's arguments, so a Route is only
    // usable within that one call.
    const std::string& label;
    ClassSelection& selection;
    // Whether a stored track still needs its sub-pipeline; logs what it knows.
    bool (*needsClassifying)(const TrackedObject&);
    const char* newTrackText;
};

// A car is done only once colour and make/model are both stable; unlike the other routes it logs
// nothing.
bool carNeeds(const TrackedObject& o) { return !(o.colorStable && o.makeModelStable); }

bool plateNeeds(const TrackedObject& o) {
    KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.trackedObjectsDemuxer: kLicenseplate  string/stable="
                                << o.lpString << "/" << o.lpStringStable << "  state/stable=" << o.lpState << "/"
                                << o.lpStateStable);
    return !(o.lpStringStable && o.lpStateStable);
}

bool faceNeeds(const TrackedObject& o) {
    KVO_LOG_DETAIL(
        kLogger, "PplnWrapTrackObjectsClassify.trackedObjectsDemuxer: kFace  gender/age=" << o.gender << "/" << o.age);
    return !(o.ageStable && o.genderStable);
}

// A person is selected every frame it is stored, since only its track score, not a stable
// attribute, is followed.
bool personNeeds(const TrackedObject&) {
    KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.trackedObjectsDemuxer: kPerson");
    return true;
}

}  // namespace

bool PplnWrapTrackObjectsClassify::trackedObjectsDemuxer(const std::vector<std::int32_t>& trackIDs,
                                                         const std::vector<kvo::Rect<float>>& trackBoxes,
                                                         const std::vector<std::string>& trackLabels,
                                                         ClassSelection& cars, ClassSelection& plates,
                                                         ClassSelection& faces, ClassSelection& persons) {
    // Both size checks run before any selection is touched, so a false return leaves the four
    // selections as given.
    if (trackIDs.size() != trackLabels.size()) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.trackedObjectsDemuxer: UNEXPECTED  trackIDs.size="
                                   << trackIDs.size() << "  trackLabels.size=" << trackLabels.size());
        return false;
    }
    if (trackIDs.size() != trackBoxes.size()) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.trackedObjectsDemuxer: UNEXPECTED  trackIDs.size="
                                   << trackIDs.size() << "  trackBoxes.size=" << trackBoxes.size());
        return false;
    }
    // Labels outside these four, such as bus or motorbike, match no route and reach no
    // sub-pipeline.
    const Route routes[] = {
        {tc::kCar, cars, carNeeds, "new car track  carBoxes.size="},
        {tc::kLicenseplate, plates, plateNeeds, "new LP track  lpBoxes.size="},
        {tc::kFace, faces, faceNeeds, "new face track  faceBoxes.size="},
        {tc::kPerson, persons, personNeeds, "new person track  personBoxes.size="},
    };
    for (std::size_t i = 0; i < trackIDs.size(); ++i) {
        const auto found = _objectsByTrackID.find(trackIDs[i]);
        const TrackedObject* object = found == _objectsByTrackID.end() ? nullptr : found->second.get();
        // A mismatch is only logged; the stored label still decides below.
        if (object && object->label != trackLabels[i]) {
            KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.trackedObjectsDemuxer: UNEXPECTED second->label="
                                       << object->label << "  trackLabel=" << trackLabels[i]);
        }
        // The stored label decides; a track not stored yet goes by the frame's label.
        const std::string& label = object ? object->label : trackLabels[i];
        const auto route =
            std::find_if(std::begin(routes), std::end(routes), [&](const Route& r) { return r.label == label; });
        if (route == std::end(routes)) continue;
        // A new track has no stored attributes, so it is always selected; a stored one only while
        // its route says it still needs classifying.
        if (object && !route->needsClassifying(*object)) continue;
        // Boxes and ids are pushed together, keeping each selection's two lists parallel; entries
        // are appended to whatever the selections already held.
        route->selection.boxes.push_back(trackBoxes[i]);
        route->selection.ids.push_back(trackIDs[i]);
        if (!object) {
            // The size logged is the selection's running count after this push.
            KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.trackedObjectsDemuxer: "
                                        << route->newTrackText << route->selection.boxes.size());
        }
    }
    return true;
}

bool PplnWrapTrackObjectsClassify::updateTracksLP(std::int64_t frameTimestamp,
                                                  const std::vector<std::int32_t>& trackIDs,
                                                  const std::vector<kvo::Mat>& trackCrops, const LPRResults& r) {
    const char* const prefix = "PplnWrapTrackObjectsClassify.updateTracksLP: id=";
    // No plate text at all means nothing is applied, state answers included.
    if (r.strings.empty()) return true;
    const std::size_t count = resultCount("updateTracksLP", r.ids.size(),
                                          {r.strings.size(), r.stringScores.size(), r.stringStables.size(),
                                           r.states.size(), r.stateScores.size(), r.stateStables.size()});
    for (std::size_t k = 0; k < count; ++k) {
        // A missing id stops the loop with false; plates before it stay updated and sent.
        TrackedObject* const stored = storedTrack(_objectsByTrackID, r.ids[k], "updateTracksLP: NOT FOUND lpID");
        if (!stored) return false;
        TrackedObject& plate = *stored;
        // index is -1 when the plate is not among this frame's trackIDs, and then no thumbnail is
        // rewritten.
        const std::int32_t index = findIndexInFirstForSecond(trackIDs, plate);
        const AttributeUpdate text =
            updateAttribute(prefix, plate.id, kPlateText, {plate.lpString, plate.lpStringScore, plate.lpStringStable},
                            r.strings[k], r.stringScores[k], r.stringStables[k], index);
        if (movesBestView(text)) {
            // The best-frame timestamp moves even when this frame holds no crop for a thumbnail.
            if (index != -1) rewriteThumbnail(plate.id, trackIDs, plate, trackCrops);
            plate.bestFrameTimestamp = frameTimestamp;
        }
        // A text read stable at once is never better later, so this is its one chance to join a car.
        if (text != AttributeUpdate::None) plate.lpStringReadAt = frameTimestamp;
        // State updates never move the best view; together with the text they only decide whether
        // to send.
        const AttributeUpdate state =
            updateAttribute(prefix, plate.id, kPlateState, {plate.lpState, plate.lpStateScore, plate.lpStateStable},
                            r.states[k], r.stateScores[k], r.stateStables[k], index);
        // One send covers a text and a state change from the same result.
        if (text != AttributeUpdate::None || state != AttributeUpdate::None) sendObject(plate);
    }
    return true;
}

bool PplnWrapTrackObjectsClassify::updateTracksCar(std::int64_t frameTimestamp,
                                                   const std::vector<std::int32_t>& trackIDs,
                                                   const std::vector<kvo::Mat>& trackCrops, const MMCResults& r) {
    const char* const prefix = "PplnWrapTrackObjectsClassify.updateTracksCar: id=";
    const std::size_t count = resultCount("updateTracksCar", r.ids.size(),
                                          {r.colors.size(), r.colorScores.size(), r.colorStables.size(),
                                           r.makeModels.size(), r.makeModelScores.size(), r.makeModelStables.size()});
    for (std::size_t k = 0; k < count; ++k) {
        TrackedObject* const stored = storedTrack(_objectsByTrackID, r.ids[k], "updateTracksCar: NOT FOUND carID");
        if (!stored) return false;
        TrackedObject& car = *stored;
        KVO_LOG_DETAIL(kLogger, prefix << car.id);
        const std::int32_t index = findIndexInFirstForSecond(trackIDs, car);
        // Colour answers never move a car's best view; only make/model can, below.
        const AttributeUpdate color =
            updateAttribute(prefix, car.id, kColor, {car.color, car.colorScore, car.colorStable}, r.colors[k],
                            r.colorScores[k], r.colorStables[k], index);
        // Saved before the make/model rule may overwrite the score, so the margin test compares
        // the answer with the score it replaced. Example: stored 0.80 and new 0.805 may still
        // count as an unstable better answer, but 0.805 is tested against 0.81 and the thumbnail
        // stays.
        const float storedMakeModelScore = car.makeModelScore;
        const AttributeUpdate makeModel =
            updateAttribute(prefix, car.id, kMakeModel, {car.makeModel, car.makeModelScore, car.makeModelStable},
                            r.makeModels[k], r.makeModelScores[k], r.makeModelStables[k], index);
        if (movesBestView(makeModel) && index != -1 &&
            scoreBeats(r.makeModelScores[k], storedMakeModelScore + kBestViewMargin)) {
            rewriteThumbnail(car.id, trackIDs, car, trackCrops);
            car.bestFrameTimestamp = frameTimestamp;
        }
        bool associated = false;
        // Plate association runs for every car result, changed or not, and needs the frame of
        // frameTimestamp to be in _trackedFrames.
        if (const TrackedFrame* frame = findTrackedFrame(_trackedFrames, frameTimestamp)) {
            associated = associatePlate(car, frameTimestamp, *frame, _objectsByTrackID);
        } else {
            KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.updateTracksCar: NOT oneFrame for frameTimestamp="
                                       << frameTimestamp);
        }
        // A colour or make/model change is news even when no plate could be looked for.
        if (color != AttributeUpdate::None || makeModel != AttributeUpdate::None || associated) sendObject(car);
    }
    return true;
}

bool PplnWrapTrackObjectsClassify::updateTracksFace(std::int64_t frameTimestamp,
                                                    const std::vector<std::int32_t>& trackIDs,
                                                    const std::vector<kvo::Mat>& trackCrops, const FaceResults& r) {
    const char* const prefix = "PplnWrapTrackObjectsClassify.updateTracksFace: id=";
    const std::size_t count = resultCount("updateTracksFace", r.ids.size(),
                                          {r.ages.size(), r.ageScores.size(), r.ageStables.size(), r.genders.size(),
                                           r.genderScores.size(), r.genderStables.size(), r.faceScores.size()});
    for (std::size_t k = 0; k < count; ++k) {
        KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.updateTracksFace: faceTrackID=" << r.ids[k]);
        TrackedObject* const stored = storedTrack(_objectsByTrackID, r.ids[k], "updateTracksFace: NOT FOUND faceID");
        if (!stored) return false;
        TrackedObject& face = *stored;
        const std::int32_t index = findIndexInFirstForSecond(trackIDs, face);
        const AttributeUpdate age = updateAttribute(prefix, face.id, kAge, {face.age, face.ageScore, face.ageStable},
                                                    r.ages[k], r.ageScores[k], r.ageStables[k], index);
        const AttributeUpdate gender =
            updateAttribute(prefix, face.id, kGender, {face.gender, face.genderScore, face.genderStable}, r.genders[k],
                            r.genderScores[k], r.genderStables[k], index);
        const float faceScore = r.faceScores[k];
        // Any face score that beats the stored one is kept and sent, but the thumbnail moves only
        // with the 0.01 margin and a crop in this frame.
        const bool betterFace = scoreBeats(faceScore, face.faceOverallScore);
        if (betterFace) {
            KVO_LOG_DETAIL(kLogger, prefix << face.id << "  faceOverallScore=" << faceScore);
            if (index != -1 && scoreBeats(faceScore, face.faceOverallScore + kBestViewMargin)) {
                rewriteThumbnail(face.id, trackIDs, face, trackCrops);
                face.bestFrameTimestamp = frameTimestamp;
            }
            // Written after the margin test, which must still read the old overall score.
            face.faceOverallScore = faceScore;
        }
        if (age != AttributeUpdate::None || gender != AttributeUpdate::None || betterFace) sendObject(face);
    }
    return true;
}

bool PplnWrapTrackObjectsClassify::updateTracksPerson(std::int64_t frameTimestamp,
                                                      const std::vector<std::int32_t>& trackIDs,
                                                      const std::vector<kvo::Mat>& trackCrops,
                                                      const std::vector<float>& trackScores,
                                                      const std::vector<std::int32_t>& personIDs) {
    // No resultCount here: each person id is matched to its own place in trackIDs, and trackScores
    // is bounds-checked separately.
    for (const std::int32_t id : personIDs) {
        TrackedObject* const stored = storedTrack(_objectsByTrackID, id, "updateTracksPerson: NOT FOUND personID");
        if (!stored) return false;
        TrackedObject& person = *stored;
        const std::int32_t index = findIndexInFirstForSecond(trackIDs, person);
        if (index == -1) {
            KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.updateTracksPerson: NOT FOUND in trackIDs  id=" << id);
            continue;
        }
        const auto at = static_cast<std::size_t>(index);
        // trackScores may be shorter than trackIDs; such a person is skipped, not failed.
        if (at >= trackScores.size()) {
            KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.updateTracksPerson: UNEXPECTED index="
                                       << index << "  trackScores.size=" << trackScores.size());
            continue;
        }
        // Only a better track score counts as a better view for a person; without one nothing is
        // sent.
        if (!scoreBeats(trackScores[at], person.targetScore)) continue;
        KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.updateTracksPerson: id=" << id << "  better targetScore="
                                                                                       << trackScores[at]);
        person.targetScore = trackScores[at];
        person.bestFrameTimestamp = frameTimestamp;
        // Unlike the other classes, a person's thumbnail always moves with its best timestamp,
        // since the track was found in this frame.
        rewriteThumbnail(id, trackIDs, person, trackCrops);
        sendObject(person);
    }
    return true;
}
