// STUB: replaced by the attribute rules work.
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"

bool PplnWrapTrackObjectsClassify::trackedObjectsDemuxer(const std::vector<std::int32_t>&,
                                                         const std::vector<kvo::Rect<float>>&,
                                                         const std::vector<std::string>&, ClassSelection&,
                                                         ClassSelection&, ClassSelection&, ClassSelection&) {
    return false;
}
bool PplnWrapTrackObjectsClassify::updateTracksLP(std::int64_t, const std::vector<std::int32_t>&,
                                                  const std::vector<kvo::Mat>&, const LPRResults&) {
    return false;
}
bool PplnWrapTrackObjectsClassify::updateTracksCar(std::int64_t, const std::vector<std::int32_t>&,
                                                   const std::vector<kvo::Mat>&, const MMCResults&) {
    return false;
}
bool PplnWrapTrackObjectsClassify::updateTracksFace(std::int64_t, const std::vector<std::int32_t>&,
                                                    const std::vector<kvo::Mat>&, const FaceResults&) {
    return false;
}
bool PplnWrapTrackObjectsClassify::updateTracksPerson(std::int64_t, const std::vector<std::int32_t>&,
                                                      const std::vector<kvo::Mat>&, const std::vector<float>&,
                                                      const std::vector<std::int32_t>&) {
    return false;
}
