// Test videos written with the sample tool's encoder.
#include "tests/support/TestMedia.h"

#include <cstring>

#include "tools/sample/VideoWriter.hpp"

namespace vexa::test {

void makeTestVideo(const std::string& path, int frames, int width, int height, int fps) {
    vexa::sample::VideoWriter writer(path, width, height, fps);
    for (int i = 0; i < frames; ++i) {
        kvo::Mat frame(height, width);
        // Distinct greys, so decoded frames can be told apart.
        const auto grey = static_cast<unsigned char>(24 + (i * 17) % 200);
        for (int row = 0; row < height; ++row) std::memset(frame.ptr(row), grey, static_cast<std::size_t>(width) * 3);
        writer.write(frame);
    }
    writer.finish();
}

}  // namespace vexa::test
