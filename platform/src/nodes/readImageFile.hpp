// Decoding one still image file.
#pragma once

#include <string>

#include "kvo/image/Mat.hpp"

namespace kvo::nodes {

// The picture in the JPEG, PNG or BMP file at `path`, BGR. A picture the
// decoder finds damaged (cut short, corrupt) throws
// kvo::ffmpeg::DamagedInput when `refuseDamaged`; otherwise it is decoded as
// far as it can be read, concealing the rest, and a warning is logged. Throws
// kvo::Exception naming the path when it is not a regular file, holds no
// decodable picture or is beyond kvo::ffmpeg::pictureLimits(). Any thread.
Mat readImageFile(const std::string& path, bool refuseDamaged);

}  // namespace kvo::nodes
