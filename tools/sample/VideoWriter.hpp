// An MPEG-4 encoder for the sample videos, on the FFmpeg libraries.
#pragma once

#include <memory>
#include <string>

#include "kvo/image/Mat.hpp"

namespace vexa::sample {

// Encodes BGR frames as MPEG-4 part 2 (no B-frames, fine quantiser) into a
// container chosen by the file extension (".mp4", ".avi", ".mkv"). The time
// base is 1/fps and frame i is shown at i/fps exactly.
class VideoWriter {
public:
    // Throws kvo::Exception when the file or the encoder cannot be set up.
    VideoWriter(const std::string& path, int width, int height, int fps);
    ~VideoWriter();

    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // The frame must have the writer's size. Throws kvo::Exception.
    void write(const kvo::Mat& frame);
    // Drains the encoder and completes the file; without it the file is left incomplete.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::sample
