// The check of a client-given video file before a job opens it.
#pragma once

#include <string>

#include "jobs/common/failureReply.h"

// Whether `path` names a video file a job may open: it must exist and be a
// regular file (a FIFO would hold the decoder in its opening until a writer
// came; a folder or device is no video). Otherwise logs "<logPrefix>: DOES NOT
// EXIST videoPath=<path>" and replies "Video path does not exist", or logs
// "<logPrefix>: NOT A REGULAR FILE videoPath=<path>" and replies "Video path
// is not a regular file", through `sendFailure`, and returns false. Throws
// only what `sendFailure` throws. Runs on the caller's thread.
bool checkVideoFile(const std::string& path, const std::string& logPrefix, const FailureReply& sendFailure);
