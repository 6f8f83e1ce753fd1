// Decoding one still image file.
#include "nodes/readImageFile.hpp"

#include <filesystem>

#include "kvo/core/Exception.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "kvo/videoio/VideoReader.hpp"

namespace kvo::nodes {

static const char* const kLogger = "root";

namespace {

Mat decode(const std::string& path, bool refuseDamaged) {
    ffmpeg::VideoReader::Options options;
    options.refuseDamaged = refuseDamaged;
    ffmpeg::VideoReader reader(path, options);
    ffmpeg::VideoReader::Frame frame;
    if (!reader.read(frame) || frame.image.empty()) throw Exception("'" + path + "' holds no picture");
    return frame.image;
}

}  // namespace

Mat readImageFile(const std::string& path, bool refuseDamaged) {
    // A device or a pipe named as a picture would be read without end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw Exception("'" + path + "' is not an image file");
    // Decoders conceal a cut-off picture without a word; only the strict
    // decoding tells, so the tolerant reading is the second one.
    try {
        return decode(path, true);
    } catch (const ffmpeg::DamagedInput& e) {
        if (refuseDamaged) throw;
        KVO_LOG_WARNING(kLogger,
                        "readImageFile: " << log::clientTextForLog(e.what()) << "; using what could be read of it");
    }
    return decode(path, false);
}

}  // namespace kvo::nodes
