// STUB: replaced by the track store work.
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"

TrackedObject::TrackedObject(std::int32_t id_, std::string label_, float detectionScore_, std::int64_t first,
                             std::int64_t last)
    : id(id_),
      firstFrameTimestamp(first),
      lastFrameTimestamp(last),
      bestFrameTimestamp(first),
      label(std::move(label_)),
      detectionScore(detectionScore_) {}
bool PplnWrapTrackObjectsClassify::updateTracksAll(std::int64_t, const std::vector<std::int32_t>&,
                                                   const std::vector<kvo::Rect<float>>&, const std::vector<kvo::Mat>&,
                                                   const std::vector<std::string>&, const std::vector<float>&) {
    return false;
}
std::int32_t PplnWrapTrackObjectsClassify::findIndexInFirstForSecond(const std::vector<std::int32_t>&,
                                                                     const TrackedObject&) {
    return -1;
}
bool PplnWrapTrackObjectsClassify::rewriteThumbnail(std::int32_t, const std::vector<std::int32_t>&, TrackedObject&,
                                                    const std::vector<kvo::Mat>&) {
    return false;
}
