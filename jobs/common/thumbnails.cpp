// A track's best-view thumbnails: its crop and the full frame it was seen in.
#include "jobs/common/thumbnails.h"

#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

bool writeBestViewThumbnails(const std::string& folder, const ThumbnailTrack& track, const kvo::Mat& frame,
                             FrameJpeg& frameJpeg, std::int64_t n, const std::string& logPrefix,
                             const FailureReply& sendFailure) {
    // With no folder nothing is written and the caller still gets success.
    if (folder.empty()) {
        KVO_LOG_DETAIL(kLogger, logPrefix << ": skipped");
        return true;
    }
    // Folder /t with uid abc gives /t/abc.jpg and /t/frame_abc.jpg.
    std::string path = folder + "/" + track.uid + ".jpg";
    const std::string pathFullFrame = folder + "/" + "frame_" + track.uid + ".jpg";
    // With n = 3 the crop goes to /t/abc.3.jpg. The full-frame name never takes n, so
    // frame_abc.jpg is written over each time.
    if (n > 0) {
        path = folder + "/" + track.uid + "." + std::to_string(n) + ".jpg";
        KVO_LOG_WARNING(kLogger, logPrefix << ": OVERRIDE path=" << kvo::log::clientTextForLog(path));
    }
    // The cast turns a negative size into a large unsigned one. So only sizes 0, 1 and 2 are
    // skipped here.
    if (static_cast<unsigned>(track.crop.rows()) <= 2 || static_cast<unsigned>(track.crop.cols()) <= 2) {
        KVO_LOG_WARNING(kLogger,
                        logPrefix << ": SKIP id=" << track.trackID << "  path=" << kvo::log::clientTextForLog(path));
        return false;
    }

    KVO_LOG_DETAIL(kLogger, logPrefix << ": id=" << track.trackID << "  path=" << kvo::log::clientTextForLog(path));
    // The crop is written first. If that write fails, the full frame is not attempted and only one
    // failure is replied.
    if (!writeJpegFile(track.crop, path, {"path", "thumbnail"}, logPrefix, sendFailure)) return false;
    KVO_LOG_DETAIL(kLogger, logPrefix << ": id=" << track.trackID
                                      << "  pathFullFrame=" << kvo::log::clientTextForLog(pathFullFrame));
    return writeJpegFile(frameJpeg, frame, pathFullFrame, {"pathFullFrame", "frame"}, logPrefix, sendFailure);
}
