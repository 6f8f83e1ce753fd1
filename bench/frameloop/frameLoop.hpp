// The frame loop: pipelines over a video, their outputs read as a job's reader reads them.
#pragma once

#include <string>

#include "bench/frameloop/measure.hpp"

namespace vexa::bench {

// The video source node alone over `video`, its frame and time read until
// the end. Throws kvo::Exception when the pipeline fails.
Run sourceOnly(const std::string& video);

// The pipeline file at `pipelineFile` with VIDEO_IN set to `video`: every
// stream a node writes is exposed and read once per frame, in turn, until the
// end. Throws kvo::Exception when the pipeline fails.
Run readWholePipeline(const std::string& pipelineFile, const std::string& video);

}  // namespace vexa::bench
