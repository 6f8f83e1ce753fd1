// Thumbnails of the detect-and-analyse tracks.
#include <string>

#include "jobs/common/thumbnails.h"
#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"

bool PplnWrapDetectAnalyze::rewriteThumbnail(const kvo::Mat& frame, const std::shared_ptr<DATrackedObject>& track,
                                             std::int64_t n) {
    // The folder comes from the request's outputThumbsPath, and failures reach the client through
    // sendFailed. announceTrack passes n = -1, which gives the plain file name.
    return writeBestViewThumbnails(
        _requestInfo->getString("outputThumbsPath"), {track->uid, track->trackID, track->cropAtBestFrame}, frame,
        _frameJpeg, n, "PplnWrapDetectAnalyze.rewriteThumbnail", [this](const std::string& msg) { sendFailed(msg); });
}
