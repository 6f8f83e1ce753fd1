// Writing an image to a JPEG file in one step.
#pragma once

#include <string>

#include "kvo/image/Mat.hpp"

namespace kvo::ffmpeg {

// Image file types writeImage knows.
enum ImageFileType : int { kImageJpeg = 0 };

// Writes `image` to `path` as a JPEG file of the given quality (1..100).
// The file appears complete or not at all (written beside it, then renamed
// over it). Throws kvo::Exception on any failure: an empty image, a quality
// out of range, an unknown type, an encoder or file system error.
void writeImage(const std::string& path, const Mat& image, int quality, int type);

}  // namespace kvo::ffmpeg
