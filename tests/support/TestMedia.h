// Test videos made at test time.
#pragma once

#include <string>

#include "kvo/image/Mat.hpp"

namespace vexa::test {

// Writes a video of `frames` uniform grey frames, each a different grey, to
// `path` with the sample tool's encoder (MPEG-4 part 2; the container follows
// the extension). Frame i has presentation time i/fps exactly. Throws
// std::runtime_error on failure.
void makeTestVideo(const std::string& path, int frames, int width, int height, int fps);

// As makeTestVideo, but each frame is patternFrame(i): blue grows along the
// rows, green down the columns, red from frame to frame, each smoothly
// enough to come out of the encoder within a few levels, so a pixel left
// unconverted, or a row, column or plane out of place, shows.
void makePatternVideo(const std::string& path, int frames, int width, int height, int fps);

// The pattern makePatternVideo draws as frame `index`.
kvo::Mat patternFrame(int index, int width, int height);

}  // namespace vexa::test
