// Track rules: per-frame updates of the four classes, expiry and the final flush.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "jobs/common/boxText.h"
#include "jobs/common/objectClasses.h"
#include "jobs/common/scores.h"
#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

namespace {

// A track not seen for more than 3,000,000 frame-timestamp units is closed.
const std::int64_t kExpireAfterUS = 3000000;
// A plate track is created only when its string score is strictly above 0.1.
const float kMinPlateStringScore = 0.1f;
// A person view with a lower score is still taken when the score is above 95% of the best one and
// the box is larger.
const double kPersonScoreRatio = 0.95;
// After creation, only vehicles labelled exactly "car" update make, model, color and best view.
const char* const kLabelCar = "car";

// Not `last + kExpireAfterUS < now`, which overflows near the int64 limit.
bool expired(std::int64_t last, std::int64_t now) {
    // A last timestamp within kExpireAfterUS of the int64 maximum never expires, because the sum
    // could not be formed.
    if (last > std::numeric_limits<std::int64_t>::max() - kExpireAfterUS) return false;
    // For example, last = 1,000,000 expires at now = 4,000,001 but not at now = 4,000,000.
    return last + kExpireAfterUS < now;
}

// The sizes of the lists a class reads, detScores first.
std::vector<std::size_t> listSizes(const DAFrameOutputs& o, ObjectClass kind) {
    // The four shared lists come first, so sizes.front() is detScores, the list the update loops
    // run over.
    std::vector<std::size_t> sizes = {o.detScores.size(), o.trackIDs.size(), o.trackBoxes.size(), o.trackCrops.size()};
    if (kind == ObjectClass::LP) {
        // Plates and vehicles add their own lists. Persons and faces read only the four shared
        // ones.
        sizes.insert(sizes.end(), {o.strings.size(), o.stringScores.size(), o.regions.size(), o.regionScores.size()});
    } else if (kind == ObjectClass::Vehicle) {
        sizes.insert(sizes.end(), {o.labels.size(), o.makeModels.size(), o.makeModelScores.size(), o.colors.size(),
                                   o.colorScores.size()});
    }
    return sizes;
}

bool listsParallel(const DAFrameOutputs& outputs, ObjectClass kind) {
    const std::vector<std::size_t> sizes = listSizes(outputs, kind);
    bool parallel = true;
    std::string sizesText;
    for (std::size_t size : sizes) {
        // Every size is compared with the first. All of them are still joined for the log, such as
        // "sizes=3,3,2,3" for one short list.
        parallel = parallel && size == sizes.front();
        sizesText += (sizesText.empty() ? "" : ",") + std::to_string(size);
    }
    if (!parallel) {
        KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.updateTracksAll: ERROR list sizes differ for class="
                                   << objectClassName(kind) << "  sizes=" << sizesText);
    }
    return parallel;
}

// Whether every list the class reads holds `index`.
bool holdsIndex(const DAFrameOutputs& outputs, ObjectClass kind, std::size_t index, const char* caller) {
    // Each list a class reads is checked for this index. So an update called on lists that skipped
    // listsParallel still never reads out of range.
    for (std::size_t size : listSizes(outputs, kind)) {
        if (index >= size) {
            KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze." << caller << ": ERROR index=" << index
                                                            << " beyond a list of size=" << size);
            return false;
        }
    }
    return true;
}

}  // namespace

template <class Track>
void PplnWrapDetectAnalyze::sendObject(const std::shared_ptr<Track>& track) {
    // Starts from an empty object. The jsonifyForClient overload is picked by the Track type, and
    // its result is ignored.
    nlohmann::json payload = nlohmann::json::object();
    jsonifyForClient(payload, track);
    sendSubscribed("object", payload);
}

template <class Track>
void PplnWrapDetectAnalyze::announceTrack(const kvo::Mat& frame, const std::shared_ptr<Track>& track) {
    // A failed write is reported by rewriteThumbnail itself; the track is announced all the same.
    rewriteThumbnail(frame, track, -1);
    sendObject(track);
}

bool PplnWrapDetectAnalyze::updateTracksAll(std::int64_t frameTimestamp, const kvo::Mat& frame,
                                            const DAFrameOutputs& outputsLP, const DAFrameOutputs& outputsVehicle,
                                            const DAFrameOutputs& outputsPerson, const DAFrameOutputs& outputsFace) {
    // A frame whose lists disagree is refused whole, before anything is sent.
    if (!listsParallel(outputsLP, ObjectClass::LP) || !listsParallel(outputsVehicle, ObjectClass::Vehicle) ||
        !listsParallel(outputsPerson, ObjectClass::Person) || !listsParallel(outputsFace, ObjectClass::Face)) {
        // The check runs before any track changes, so a refused frame leaves every track as it
        // was.
        return false;
    }

    // Each entry of objects pairs a track uid with this frame's box, not the best-frame box.
    nlohmann::json payload = {{"timestamp", frameTimestamp}, {"objects", nlohmann::json::array()}};
    nlohmann::json& objects = payload["objects"];
    auto addObject = [&objects](const DATrackedObject& track, const kvo::Rect<float>& box) {
        objects.push_back({{"objectid", track.uid}, {"box", boxToString(box)}});
    };

    // Order within a frame: plates, vehicles, persons, faces, then expiry, then the frame message.
    // So object messages of new, improved or closed tracks go out before it.
    for (std::size_t i = 0; i < outputsLP.detScores.size(); ++i) {
        // A plate detection without a track, such as one whose string score is too low, is left
        // out of objects and does not stop the frame.
        if (const auto track = updateTracksLP(frameTimestamp, i, frame, outputsLP)) {
            addObject(*track, outputsLP.trackBoxes[i]);
        }
    }
    for (std::size_t i = 0; i < outputsVehicle.detScores.size(); ++i) {
        const auto track = updateOneTrackVehicle(frameTimestamp, i, frame, outputsVehicle);
        // For vehicles, persons and faces a null track stops the frame partway. Detections already
        // handled keep their updates and messages, but expiry does not run and no frame message is
        // sent.
        if (!track) {
            KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.updateTracksAll: updateOneTrackVehicle FAILED  index=" << i);
            return false;
        }
        if (track->label != kLabelCar) {
            KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.updateTracksAll: trackedVehicle non-car index="
                                        << i << "  label=" << track->label);
        }
        addObject(*track, outputsVehicle.trackBoxes[i]);
    }
    for (std::size_t i = 0; i < outputsPerson.detScores.size(); ++i) {
        const auto track = updateOneTrackPerson(frameTimestamp, i, frame, outputsPerson);
        if (!track) {
            KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.updateTracksAll: updateOneTrackPerson FAILED  index=" << i);
            return false;
        }
        addObject(*track, outputsPerson.trackBoxes[i]);
    }
    for (std::size_t i = 0; i < outputsFace.detScores.size(); ++i) {
        const auto track = updateOneTrackFace(frameTimestamp, i, frame, outputsFace);
        if (!track) {
            KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.updateTracksAll: updateOneTrackFace FAILED  index=" << i);
            return false;
        }
        addObject(*track, outputsFace.trackBoxes[i]);
    }

    // Expiry uses this frame's timestamp. Tracks updated in this frame have lastFrameTimestamp
    // equal to now and cannot expire here.
    expireAndClose(frameTimestamp, false);

    const std::size_t totalObjects = outputsLP.detScores.size() + outputsVehicle.detScores.size() +
                                     outputsPerson.detScores.size() + outputsFace.detScores.size();
    // Only when no class has any detection is the objects key dropped, so the message holds just
    // the timestamp. Skipped plates still leave an empty objects array.
    if (totalObjects == 0) {
        KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.updateTracksAll: ZERO totalObjects");
        payload.erase("objects");
    }
    sendSubscribed("frame", payload);
    return true;
}

std::shared_ptr<DATrackedObjectLP> PplnWrapDetectAnalyze::updateTracksLP(std::int64_t frameTimestamp, std::size_t index,
                                                                         const kvo::Mat& frame,
                                                                         const DAFrameOutputs& outputsLP) {
    // A failed index check is logged, and this returns null like an uncreated plate.
    if (!holdsIndex(outputsLP, ObjectClass::LP, index, "updateTracksLP")) return nullptr;
    const std::int32_t id = outputsLP.trackIDs[index];
    const float stringScore = outputsLP.stringScores[index];

    const auto found = _tracksLP.find(id);
    if (found == _tracksLP.end()) {
        // Written as a negated greater-than so a NaN string score also refuses creation.
        if (!(stringScore > kMinPlateStringScore)) {
            KVO_LOG_DETAIL(kLogger,
                           "PplnWrapDetectAnalyze.updateTracksLP: index=" << index << "  DO NOT CREATE lp id=" << id
                                                                          << "  for stringScore=" << stringScore);
            return nullptr;
        }
        // Built from entry index of the lists and this frame's timestamp, then stored under the
        // detector's track id.
        auto track = std::make_shared<DATrackedObjectLP>(outputsLP, index, frameTimestamp);
        _tracksLP[id] = track;
        KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.updateTracksLP: index="
                                    << index << "  new lp id=" << id << "  uid=" << track->uid
                                    << "  firstFrameTimestamp=" << frameTimestamp
                                    << "  bestFrameTimestamp=" << frameTimestamp << "  string=" << track->string
                                    << "  stringScore=" << stringScore);
        // A new track is announced at once, with its thumbnail and an object message.
        announceTrack(frame, track);
        return track;
    }

    const auto& track = found->second;
    // Updated on every sighting, whatever the scores; this alone postpones expiry.
    track->lastFrameTimestamp = frameTimestamp;
    // The detection score is kept apart from the view and never causes an announcement.
    if (scoreBeats(outputsLP.detScores[index], track->detectionScore))
        track->detectionScore = outputsLP.detScores[index];
    // Region and its score change together and independently of the string, without a new
    // announcement.
    if (scoreBeats(outputsLP.regionScores[index], track->regionScore)) {
        track->regionScore = outputsLP.regionScores[index];
        track->region = outputsLP.regions[index];
    }
    // Only a string score strictly above bestStringScore moves the best view and announces again.
    // An equal score keeps the earlier view.
    if (!scoreBeats(stringScore, track->bestStringScore)) return track;

    KVO_LOG_DETAIL(kLogger,
                   "PplnWrapDetectAnalyze.updateTracksLP: index=" << index << "  old.string=" << track->string
                                                                  << "  new.string=" << outputsLP.strings[index]);
    track->bestFrameTimestamp = frameTimestamp;
    track->bestStringScore = stringScore;
    track->stringScore = stringScore;
    track->string = outputsLP.strings[index];
    // Crop and box come from the same frame as the string, so the thumbnail shows the plate that
    // was read.
    track->cropAtBestFrame = outputsLP.trackCrops[index];
    track->boxAtBestFrame = outputsLP.trackBoxes[index];
    announceTrack(frame, track);
    return track;
}

std::shared_ptr<DATrackedObjectVehicle> PplnWrapDetectAnalyze::updateOneTrackVehicle(
    std::int64_t frameTimestamp, std::size_t index, const kvo::Mat& frame, const DAFrameOutputs& outputsVehicle) {
    if (!holdsIndex(outputsVehicle, ObjectClass::Vehicle, index, "updateOneTrackVehicle")) return nullptr;
    const std::int32_t id = outputsVehicle.trackIDs[index];

    const auto found = _tracksVehicle.find(id);
    if (found == _tracksVehicle.end()) {
        KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.updateOneTrackVehicle: index="
                                    << index << "  create new track for id=" << id);
        // Vehicles are created whatever their scores, unlike plates.
        auto track = std::make_shared<DATrackedObjectVehicle>(outputsVehicle, index, frameTimestamp);
        _tracksVehicle[id] = track;
        announceTrack(frame, track);
        return track;
    }

    const auto& track = found->second;
    track->lastFrameTimestamp = frameTimestamp;
    if (scoreBeats(outputsVehicle.detScores[index], track->detectionScore)) {
        track->detectionScore = outputsVehicle.detScores[index];
    }
    // A non-car track keeps its first-frame view, make-model and color. Only lastFrameTimestamp
    // and the detection score still move.
    if (track->label != kLabelCar) return track;

    const float makeModelScore = outputsVehicle.makeModelScores[index];
    const std::string& makeModel = outputsVehicle.makeModels[index];
    // A different make-model text counts as a better view even at a lower score. For example,
    // stored "a:b:c" at 0.9 is replaced by "a:b:d" at 0.4, so the newest differing reading wins.
    const bool betterView = scoreBeats(makeModelScore, track->makeModelScore) || makeModel != track->makeModel;
    if (betterView) {
        track->bestFrameTimestamp = frameTimestamp;
        track->makeModelScore = makeModelScore;
        track->makeModel = makeModel;
        track->cropAtBestFrame = outputsVehicle.trackCrops[index];
        track->boxAtBestFrame = outputsVehicle.trackBoxes[index];
        KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.updateOneTrackVehicle: id="
                                    << id << "  updated makeModel=" << makeModel << "  score=" << makeModelScore);
    }
    // Color is updated on its own score and never announces by itself.
    if (scoreBeats(outputsVehicle.colorScores[index], track->colorScore)) {
        track->colorScore = outputsVehicle.colorScores[index];
        track->color = outputsVehicle.colors[index];
        KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.updateOneTrackVehicle: id="
                                    << id << "  updated color=" << track->color << "  score=" << track->colorScore);
    }
    // Announced after the color update, so the object message carries both.
    if (betterView) announceTrack(frame, track);
    return track;
}

std::shared_ptr<DATrackedObjectPerson> PplnWrapDetectAnalyze::updateOneTrackPerson(
    std::int64_t frameTimestamp, std::size_t index, const kvo::Mat& frame, const DAFrameOutputs& outputsPerson) {
    if (!holdsIndex(outputsPerson, ObjectClass::Person, index, "updateOneTrackPerson")) return nullptr;
    const std::int32_t id = outputsPerson.trackIDs[index];
    // The area is computed once, for the larger-box rule below and for storing with the view.
    const std::int32_t area = boxArea(outputsPerson.trackBoxes[index]);

    const auto found = _tracksPerson.find(id);
    if (found == _tracksPerson.end()) {
        KVO_LOG_DETAIL(kLogger, "PplnWrapDetectAnalyze.updateOneTrackPerson: index="
                                    << index << "  create new track for id=" << id);
        auto track = std::make_shared<DATrackedObjectPerson>(outputsPerson, index, frameTimestamp);
        _tracksPerson[id] = track;
        announceTrack(frame, track);
        return track;
    }

    const auto& track = found->second;
    track->lastFrameTimestamp = frameTimestamp;
    const float score = outputsPerson.detScores[index];
    bool takeView = false;
    // A strictly higher score takes the view and raises detectionScore. Otherwise the 95% rule
    // applies, computed in double: with best 0.80, a new 0.77 is above 0.76, and a larger box is
    // taken without raising the score.
    if (scoreBeats(score, track->detectionScore)) {
        track->detectionScore = score;
        takeView = true;
    } else if (static_cast<double>(score) > static_cast<double>(track->detectionScore) * kPersonScoreRatio &&
               track->areaAtBestFrame < area) {
        takeView = true;
    }
    if (!takeView) return track;

    // The box stays the one of the track's first frame.
    track->bestFrameTimestamp = frameTimestamp;
    // The area is stored even when the score rule took a smaller box, so later larger-box tests
    // compare against this view.
    track->areaAtBestFrame = area;
    track->cropAtBestFrame = outputsPerson.trackCrops[index];
    announceTrack(frame, track);
    return track;
}

std::shared_ptr<DATrackedObjectFace> PplnWrapDetectAnalyze::updateOneTrackFace(std::int64_t frameTimestamp,
                                                                               std::size_t index, const kvo::Mat& frame,
                                                                               const DAFrameOutputs& outputsFace) {
    if (!holdsIndex(outputsFace, ObjectClass::Face, index, "updateOneTrackFace")) return nullptr;
    const std::int32_t id = outputsFace.trackIDs[index];

    const auto found = _tracksFace.find(id);
    if (found == _tracksFace.end()) {
        KVO_LOG_DETAIL(
            kLogger, "PplnWrapDetectAnalyze.updateOneTrackFace: index=" << index << "  create new track for id=" << id);
        auto track = std::make_shared<DATrackedObjectFace>(outputsFace, index, frameTimestamp);
        _tracksFace[id] = track;
        announceTrack(frame, track);
        return track;
    }

    const auto& track = found->second;
    track->lastFrameTimestamp = frameTimestamp;
    // Only a strictly higher detection score changes a face's view; faces have no area rule.
    if (!scoreBeats(outputsFace.detScores[index], track->detectionScore)) return track;

    // The box stays the one of the track's first frame.
    track->detectionScore = outputsFace.detScores[index];
    track->bestFrameTimestamp = frameTimestamp;
    track->cropAtBestFrame = outputsFace.trackCrops[index];
    announceTrack(frame, track);
    return track;
}

bool PplnWrapDetectAnalyze::expireAndClose(std::int64_t now, bool flushAll) {
    if (flushAll) KVO_LOG_INFO(kLogger, "PplnWrapDetectAnalyze.expireAndClose: bFlushAll=" << 1);

    // One generic lambda serves all four maps. Ids are collected first, because erasing inside the
    // range loop would invalidate its iterator.
    auto close = [this, now, flushAll](auto& tracks, int level, const char* text) {
        std::vector<std::int32_t> ids;
        for (const auto& [id, track] : tracks) {
            // With flushAll every track closes, whatever its timestamps.
            if (flushAll || expired(track->lastFrameTimestamp, now)) ids.push_back(id);
        }
        for (std::int32_t id : ids) {
            KVO_LOG(kLogger, level, text << id);
            // Each closed track gets a last object message with its final state before it is
            // erased. Its thumbnail is not rewritten.
            sendObject(tracks.at(id));
            tracks.erase(id);
        }
    };
    // Tracks close in the order plates, vehicles, persons, faces. Vehicles log at detail level,
    // the others at info.
    close(_tracksLP, kvo::log::info, "PplnWrapDetectAnalyze.expireAndClose: LPs oneID=");
    close(_tracksVehicle, kvo::log::detail, "PplnWrapDetectAnalyze.expireAndClose: Vehicle oneID=");
    close(_tracksPerson, kvo::log::info, "PplnWrapDetectAnalyze.expireAndClose: Person oneID=");
    close(_tracksFace, kvo::log::info, "PplnWrapDetectAnalyze.expireAndClose: Face oneID=");
    return true;
}

std::shared_ptr<DATrackedObjectLP> PplnWrapDetectAnalyze::findByIDlp(std::int32_t trackID) {
    // Uses find rather than operator[], so a missing id adds no empty entry. It is logged as an
    // error and returns null.
    const auto found = _tracksLP.find(trackID);
    if (found != _tracksLP.end()) return found->second;
    KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.findByIDlp: ERROR not found trackIDin=" << trackID);
    return nullptr;
}

std::shared_ptr<DATrackedObjectVehicle> PplnWrapDetectAnalyze::findByIDvehicle(std::int32_t trackID) {
    const auto found = _tracksVehicle.find(trackID);
    if (found != _tracksVehicle.end()) return found->second;
    KVO_LOG_ERROR(kLogger, "PplnWrapDetectAnalyze.findByIDvehicle: ERROR not found trackIDin=" << trackID);
    return nullptr;
}
