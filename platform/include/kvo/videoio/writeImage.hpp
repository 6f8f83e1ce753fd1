// Writing an image to a JPEG file, in one step or encoded once and written to several files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvo/image/Mat.hpp"

namespace kvo::ffmpeg {

// Image file types writeImage knows.
enum ImageFileType : int { kImageJpeg = 0 };

// The bytes of a whole image file.
using ImageFileBytes = std::vector<std::uint8_t>;

// `image` encoded as a file of `type` at the given quality (1..100). Throws
// kvo::Exception on an empty image, a quality out of range, an unknown type
// or an encoder error. Any thread.
ImageFileBytes encodeImage(const Mat& image, int quality, int type);

// Writes `bytes` to `path`; the file appears complete or not at all (written
// beside it, then renamed over it). Throws kvo::Exception naming `path` on a
// file system error. Any thread.
void writeImageFile(const std::string& path, const ImageFileBytes& bytes);

// encodeImage, then writeImageFile; the exception names `path` either way.
void writeImage(const std::string& path, const Mat& image, int quality, int type);

}  // namespace kvo::ffmpeg
