// Test videos written with the sample tool's encoder.
#include "tests/support/TestMedia.h"

#include <cstdint>
#include <cstring>

#include "tools/sample/VideoWriter.hpp"

namespace vexa::test {

void makeTestVideo(const std::string& path, int frames, int width, int height, int fps) {
    vexa::sample::VideoWriter writer(path, width, height, fps);
    for (int i = 0; i < frames; ++i) {
        // Rows come first, then columns. Each row is filled with width*3 bytes, three bytes a
        // pixel.
        kvo::Mat frame(height, width);
        // Distinct greys, so decoded frames can be told apart.
        const auto grey = static_cast<unsigned char>(24 + (i * 17) % 200);
        // Since 17 and 200 share no factor, greys repeat only every 200 frames: frame 0 is 24,
        // frame 1 is 41, frame 12 is 24+204%200 = 28.
        for (int row = 0; row < height; ++row) std::memset(frame.ptr(row), grey, static_cast<std::size_t>(width) * 3);
        writer.write(frame);
    }
    writer.finish();
}

kvo::Mat patternFrame(int index, int width, int height) {
    kvo::Mat frame(height, width);
    for (int row = 0; row < height; ++row) {
        std::uint8_t* pixel = frame.ptr(row);
        for (int col = 0; col < width; ++col, pixel += 3) {
            pixel[0] = static_cast<std::uint8_t>(40 + col * 150 / width + index * 3);
            pixel[1] = static_cast<std::uint8_t>(40 + row * 150 / height + index * 5);
            // (index*12)%150 cycles every 25 frames: frame 13 gives 156%150 = 6, so red 46.
            pixel[2] = static_cast<std::uint8_t>(40 + index * 12 % 150);
        }
    }
    return frame;
}

void makePatternVideo(const std::string& path, int frames, int width, int height, int fps) {
    vexa::sample::VideoWriter writer(path, width, height, fps);
    // Each frame is drawn from its own index, so a test can redraw frame i with patternFrame and
    // compare.
    for (int i = 0; i < frames; ++i) writer.write(patternFrame(i, width, height));
    writer.finish();
}

}  // namespace vexa::test
