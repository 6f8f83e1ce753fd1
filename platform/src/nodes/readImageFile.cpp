// Decoding one still image file.
#include "nodes/readImageFile.hpp"

#include <filesystem>

#include "kvo/core/Exception.hpp"
#include "kvo/videoio/VideoReader.hpp"

namespace kvo::nodes {

Mat readImageFile(const std::string& path) {
    // A device or a pipe named as a picture would be read without end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw Exception("'" + path + "' is not an image file");
    ffmpeg::VideoReader reader(path, {});
    ffmpeg::VideoReader::Frame frame;
    if (!reader.read(frame) || frame.image.empty()) throw Exception("'" + path + "' holds no picture");
    return frame.image;
}

}  // namespace kvo::nodes
