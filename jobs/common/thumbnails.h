// A track's best-view thumbnails: its crop and the full frame it was seen in.
#pragma once

#include <cstdint>
#include <string>

#include "jobs/common/jpegFile.h"
#include "kvo/image/Mat.hpp"

// The track a pair of thumbnails shows.
struct ThumbnailTrack {
    const std::string& uid;
    std::int32_t trackID;
    const kvo::Mat& crop;
};

// Writes <folder>/<uid>.jpg (<uid>.<n>.jpg when n > 0) from the crop, then
// <folder>/frame_<uid>.jpg from `frame`, encoded through `frameJpeg` so that
// the tracks of one frame share its encode; logs under `logPrefix`. True when
// both were written or `folder` is empty; false for a crop of 2 pixels or
// less in a dimension (nothing written) or a failed write, which is replied
// through `sendFailure` and stops there. Runs on the caller's thread.
bool writeBestViewThumbnails(const std::string& folder, const ThumbnailTrack& track, const kvo::Mat& frame,
                             FrameJpeg& frameJpeg, std::int64_t n, const std::string& logPrefix,
                             const FailureReply& sendFailure);
