// Draws one frame of a scene: background and object boxes.
#pragma once

#include <vector>

#include "kvo/image/Mat.hpp"
#include "tools/sample/Scene.hpp"

namespace vexa::sample {

// The scene's background with each object's box filled in its colour, in
// order (later objects cover earlier ones).
kvo::Mat render(const Scene& scene, const std::vector<PlacedObject>& objects);

}  // namespace vexa::sample
