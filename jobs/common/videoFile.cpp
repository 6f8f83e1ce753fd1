// The check of a client-given video file before a job opens it.
#include "jobs/common/videoFile.h"

#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/fileSystem.h"

static const char* const kLogger = "root";

bool checkVideoFile(const std::string& path, const std::string& logPrefix, const FailureReply& sendFailure) {
    // Existence is tested first, so a missing path gets its own reply rather than the
    // not-a-regular-file one.
    if (!pathExists(path)) {
        KVO_LOG_ERROR(kLogger, logPrefix << ": DOES NOT EXIST videoPath=" << kvo::log::clientTextForLog(path));
        sendFailure("Video path does not exist");
        return false;
    }
    // A path that exists but is a FIFO, folder or device fails here and gets the second reply.
    if (!isRegularFile(path)) {
        KVO_LOG_ERROR(kLogger, logPrefix << ": NOT A REGULAR FILE videoPath=" << kvo::log::clientTextForLog(path));
        sendFailure("Video path is not a regular file");
        return false;
    }
    return true;
}
