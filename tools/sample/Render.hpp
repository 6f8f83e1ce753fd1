// Draws one frame of a scene: background, object boxes and identity patterns.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kvo/image/Mat.hpp"
#include "tools/sample/Scene.hpp"

namespace vexa::sample {

// Cells per side of an identity pattern.
inline constexpr int kPatternCells = 4;

// The colours of an identity's pattern, row by row: the same for the same
// identity, from a fixed generator seeded by it, each channel in 32 .. 223 so
// that lossy encoding does not clip them.
std::array<Bgr, kPatternCells * kPatternCells> identityPattern(std::int32_t identity);

// The scene's background with each object's box filled in its colour, in
// order (later objects cover earlier ones). A face with an identity shows
// its pattern instead: cell j spans round(x + j * w / 4) .. round(x + (j + 1)
// * w / 4) of the unclipped box on each axis, so the pattern scales and moves
// with the box.
kvo::Mat render(const Scene& scene, const std::vector<PlacedObject>& objects);

}  // namespace vexa::sample
