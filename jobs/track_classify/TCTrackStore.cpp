// The track store: per-frame update, frame index lookup and the best-view thumbnail.
#include <cstddef>
#include <string>

#include "jobs/common/boxText.h"
#include "jobs/common/jpegFile.h"
#include "jobs/common/scores.h"
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/messaging/generateUUID.h"

static const char* const kLogger = "root";

namespace {

// Passed to every writeJpegFile call here, both for first thumbnails and for rewritten ones.
const JpegFileLabel kThumbnailLabel = {"path", "thumbnail"};

// A list of one frame that must hold one entry per track id.
struct ParallelList {
    // Used only in the log line when a size differs from trackIDs.size().
    const char* name;
    std::size_t size;
    // Sent as the failure text when this list's size differs.
    const char* failure;
};

}  // namespace

// Each object gets a fresh uid from generateUUID. That uid names its thumbnail file and identifies
// it in sent messages. bestFrameTimestamp starts at the first frame.
TrackedObject::TrackedObject(std::int32_t id_, std::string label_, float detectionScore_, std::int64_t first,
                             std::int64_t last)
    : id(id_),
      uid(generateUUID()),
      firstFrameTimestamp(first),
      lastFrameTimestamp(last),
      bestFrameTimestamp(first),
      label(std::move(label_)),
      detectionScore(detectionScore_) {}

// Checks that all five lists have one entry per id before changing anything, then creates or
// updates one object per id. It sends a "frame" message and keeps the frame's boxes for later
// lookups. A size mismatch sends a failure and returns false with the store untouched.
bool PplnWrapTrackObjectsClassify::updateTracksAll(std::int64_t frameTimestamp,
                                                   const std::vector<std::int32_t>& trackIDs,
                                                   const std::vector<kvo::Rect<float>>& trackBoxes,
                                                   const std::vector<kvo::Mat>& trackCrops,
                                                   const std::vector<std::string>& trackLabels,
                                                   const std::vector<float>& trackScores) {
    // Labels first, so that a frame wrong in several lists reports the labels.
    const ParallelList lists[] = {
        {"trackLabels", trackLabels.size(), "IDs labels size mismatch"},
        {"trackBoxes", trackBoxes.size(), "IDs boxes size mismatch"},
        {"trackCrops", trackCrops.size(), "IDs crops size mismatch"},
        {"trackScores", trackScores.size(), "IDs scores size mismatch"},
    };
    // Only the first mismatching list is reported. Example: 3 ids with 2 labels and 2 boxes
    // reports "IDs labels size mismatch".
    for (const ParallelList& list : lists) {
        if (list.size == trackIDs.size()) continue;
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.updateTracksAll: UNEXPECTED  trackIDs.size="
                                   << trackIDs.size() << "  " << list.name << ".size=" << list.size);
        sendFailed(list.failure);
        return false;
    }

    auto frame = std::make_shared<TrackedFrame>();
    frame->frameTimestamp = frameTimestamp;
    nlohmann::json payload = {{"timestamp", frameTimestamp}, {"objects", nlohmann::json::array()}};
    // Read once per frame and used to build each new track's thumbnail path, "<folder>/<uid>.jpg".
    const std::string& folder = _requestInfo->getString("outputThumbsPath");
    for (std::size_t i = 0; i < trackIDs.size(); ++i) {
        const std::int32_t id = trackIDs[i];
        auto found = _objectsByTrackID.find(id);
        if (found == _objectsByTrackID.end()) {
            // Negative scores are stored as 0 when a track is created. Updates compare raw scores
            // against the stored one.
            const float score = trackScores[i] < 0.0f ? 0.0f : trackScores[i];
            auto object = std::make_shared<TrackedObject>(id, trackLabels[i], score, frameTimestamp, frameTimestamp);
            // The returned iterator is reused below for the uid and for the frame's box list.
            found = _objectsByTrackID.emplace(id, object).first;
            KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.updateTracksAll: frameTimestamp="
                                        << frameTimestamp << "  id=" << id << "  targetLabel=" << trackLabels[i]
                                        << "  _objectsByTrackID.size=" << _objectsByTrackID.size());
            // A failed write is reported by writeJpegFile; the track is announced all the same.
            writeJpegFile(trackCrops[i], folder + "/" + object->uid + ".jpg", kThumbnailLabel,
                          "PplnWrapTrackObjectsClassify.updateTracksAll",
                          [this](const std::string& msg) { sendFailed(msg); });
            // Sent once, when the id is first seen, after its thumbnail was written.
            sendObject(*object);
        } else {
            TrackedObject& object = *found->second;
            // An earlier timestamp is only logged. lastFrameTimestamp is still set to it on the
            // next line.
            if (frameTimestamp < object.lastFrameTimestamp) {
                KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.updateTracksAll: frameTimestamp="
                                           << frameTimestamp << "  id=" << id
                                           << "  lastFrameTimestamp=" << object.lastFrameTimestamp);
            }
            object.lastFrameTimestamp = frameTimestamp;
            // Keeps the track's highest detector score, changing it only when scoreBeats says the
            // new score wins.
            if (scoreBeats(trackScores[i], object.detectionScore)) {
                object.detectionScore = trackScores[i];
                KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.updateTracksAll: id="
                                            << id << "  update trackDetectionScore=" << trackScores[i]);
            }
        }
        // Every id of the frame is listed under the object's uid, new and existing tracks alike.
        payload["objects"].push_back({{"objectid", found->second->uid}, {"box", boxToString(trackBoxes[i])}});
        frame->objectBoxes.push_back(std::make_shared<ObjectBox>(ObjectBox{id, trackBoxes[i]}));
    }
    // With no ids the message carries only the timestamp, without an empty "objects" array.
    if (trackIDs.empty()) {
        KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.updateTracksAll: NO objects");
        payload.erase("objects");
    }
    sendSubscribed("frame", payload);
    // Frames without boxes are not kept, so findTrackedFrame finds nothing for their timestamps.
    if (!frame->objectBoxes.empty()) _trackedFrames.push_back(std::move(frame));
    return true;
}

// Returns the first index whose id equals object.id, as int32. Returns -1 and logs when there is
// none.
std::int32_t PplnWrapTrackObjectsClassify::findIndexInFirstForSecond(const std::vector<std::int32_t>& ids,
                                                                     const TrackedObject& object) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == object.id) return static_cast<std::int32_t>(i);
    }
    KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.findIndexInFirstForSecond: FAILED for id="
                                << object.id << "  label=" << object.label);
    return -1;
}

bool PplnWrapTrackObjectsClassify::rewriteThumbnail(std::int32_t id, const std::vector<std::int32_t>& trackIDs,
                                                    const TrackedObject& object,
                                                    const std::vector<kvo::Mat>& trackCrops) {
    // The same path updateTracksAll wrote on creation, so the best view overwrites the first
    // thumbnail.
    const std::string path = _requestInfo->getString("outputThumbsPath") + "/" + object.uid + ".jpg";
    const std::int32_t index = findIndexInFirstForSecond(trackIDs, object);
    // The crop index is checked against trackCrops as well, since trackCrops is a separate list
    // from trackIDs.
    if (index < 0 || static_cast<std::size_t>(index) >= trackCrops.size()) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.rewriteThumbnail: NO crop for id="
                                   << id << "  index=" << index << "  trackCrops.size=" << trackCrops.size());
        return false;
    }
    KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.rewriteThumbnail: id=" << id << "  path="
                                                                                 << kvo::log::clientTextForLog(path));
    // Returns whatever writeJpegFile returns. On failure, the reason goes out through sendFailed.
    return writeJpegFile(trackCrops[static_cast<std::size_t>(index)], path, kThumbnailLabel,
                         "PplnWrapTrackObjectsClassify.rewriteThumbnail",
                         [this](const std::string& msg) { sendFailed(msg); });
}
