// Scene descriptions: what the sample tool reads and where each object is in each frame.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kvo/annotations/Annotations.hpp"
#include "kvo/image/Rect.hpp"

namespace vexa::sample {

// A colour as the frames store it.
struct Bgr {
    std::uint8_t b = 0, g = 0, r = 0;
    bool operator==(const Bgr&) const = default;
};

// A number that moves linearly from `start` on an object's first frame to
// `end` on its last.
struct Ramp {
    double start = 0;
    double end = 0;
};

// One moving object of a scene.
struct SceneObject {
    kvo::annotations::ObjectClass objectClass = kvo::annotations::ObjectClass::Vehicle;
    std::int32_t trackId = 0;
    int firstFrame = 0;
    int lastFrame = 0;
    // x, y, width, height on the first and on the last frame.
    std::array<double, 4> from{};
    std::array<double, 4> to{};
    Bgr fill;
    Ramp score;
    // Number attributes ("stringScore", "age", ...) by annotation key.
    std::map<std::string, Ramp> scores;
    // Text attributes ("string", "label", ...) by annotation key: the
    // object's frames are split into equal runs, one per text, in order.
    std::map<std::string, std::vector<std::string>> texts;
    // Stable flags ("stringStable", ...) by annotation key, in runs like texts.
    std::map<std::string, std::vector<bool>> flags;
    // Faces only: drawn as this identity's pattern instead of `fill`.
    std::optional<std::int32_t> identity;
};

struct Scene {
    int width = 0;
    int height = 0;
    int fps = 0;
    int frames = 0;
    Bgr background;
    std::vector<SceneObject> objects;
};

// One object as drawn in one frame.
struct PlacedObject {
    kvo::annotations::Detection detection;
    Bgr fill;
    // As SceneObject::identity.
    std::optional<std::int32_t> identity;
    // The box before clipping, so a pattern keeps its place when partly outside.
    kvo::Rect<long> unclipped;
};

// Strict readers of a scene description (format in docs/annotations.md);
// throw kvo::Exception naming `origin` (or the path) and the fault.
Scene parseScene(const std::string& jsonText, const std::string& origin);
Scene loadScene(const std::string& path);

// The objects visible in `frame`, in drawing order: boxes interpolated,
// rounded to whole pixels and clipped to the frame, objects wholly outside
// left out, scores rounded to three decimals.
std::vector<PlacedObject> objectsAt(const Scene& scene, int frame);

}  // namespace vexa::sample
