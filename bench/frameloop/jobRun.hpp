// The detect-and-analyse job run in this process, its replies written nowhere.
#pragma once

#include <string>

#include "bench/frameloop/measure.hpp"

namespace vexa::bench {

// One detect-and-analyse request over `video` ("frame" and "object"
// messages subscribed one by one), run through the job class as a worker
// runs it, with its thumbnails in `thumbnailFolder` (empty: none). The
// frames counted are the job's "frame" messages. Wall-clock time is the span
// from the first "frame" message to the last (the job's own waits before
// and after lie outside it); processor time is the whole process's from
// Start to the end of Wait. Needs the configuration, schema and pipelines
// of `runtimeFolder` (the server's installation folder). Throws
// kvo::Exception when the job fails.
Run detectAnalyzeJob(const std::string& runtimeFolder, const std::string& video, const std::string& thumbnailFolder);

}  // namespace vexa::bench
