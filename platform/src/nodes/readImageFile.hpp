// Decoding one still image file.
#pragma once

#include <string>

#include "kvo/image/Mat.hpp"

namespace kvo::nodes {

// The picture in the JPEG, PNG or BMP file at `path`, BGR. Throws
// kvo::Exception naming the path when it is not a regular file or holds no
// decodable picture. Any thread.
Mat readImageFile(const std::string& path);

}  // namespace kvo::nodes
