// The anchor: FFmpeg decoding a file and nothing else.
#pragma once

#include <string>

#include "bench/frameloop/measure.hpp"

namespace vexa::bench {

// Decodes every frame of the video stream of `path` with `threads` decoder
// threads (0: every core) and drops it. Throws kvo::Exception when the file
// cannot be opened or decoded.
Run decodeOnly(const std::string& path, int threads);

}  // namespace vexa::bench
