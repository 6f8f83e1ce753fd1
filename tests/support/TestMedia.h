// Test videos made at test time.
#pragma once

#include <string>

namespace vexa::test {

// Writes a video of `frames` uniform grey frames, each a different grey, to
// `path` with the sample tool's encoder (MPEG-4 part 2; the container follows
// the extension). Frame i has presentation time i/fps exactly. Throws
// std::runtime_error on failure.
void makeTestVideo(const std::string& path, int frames, int width, int height, int fps);

}  // namespace vexa::test
