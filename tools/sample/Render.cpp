// Draws one frame of a scene: background and object boxes.
#include "tools/sample/Render.hpp"

namespace vexa::sample {

namespace {

void fill(const kvo::Mat& image, int x, int y, int width, int height, Bgr colour) {
    for (int r = y; r < y + height; ++r) {
        std::uint8_t* pixel = image.ptr(r) + static_cast<std::size_t>(x) * kvo::Mat::kChannels;
        for (int c = 0; c < width; ++c, pixel += kvo::Mat::kChannels) {
            pixel[0] = colour.b;
            pixel[1] = colour.g;
            pixel[2] = colour.r;
        }
    }
}

}  // namespace

kvo::Mat render(const Scene& scene, const std::vector<PlacedObject>& objects) {
    kvo::Mat image(scene.height, scene.width);
    fill(image, 0, 0, scene.width, scene.height, scene.background);
    // Placed boxes are whole pixels inside the frame.
    for (const PlacedObject& o : objects) {
        const auto& box = o.detection.box;
        fill(image, static_cast<int>(box.x), static_cast<int>(box.y), static_cast<int>(box.width),
             static_cast<int>(box.height), o.fill);
    }
    return image;
}

}  // namespace vexa::sample
