// Lossless still images for the sample tool, on the FFmpeg libraries.
#pragma once

#include <string>

#include "kvo/image/Mat.hpp"

namespace vexa::sample {

// Writes a BGR image to `path` as an RGB PNG file, which appears complete or
// not at all (written beside it, then renamed over it). Throws kvo::Exception.
void writePng(const std::string& path, const kvo::Mat& image);

}  // namespace vexa::sample
