// A scene made into a sample: its annotations, video or still image.
#pragma once

#include <string>

#include "kvo/annotations/Annotations.hpp"
#include "tools/sample/Scene.hpp"

namespace vexa::sample {

// The annotations of every frame of the scene, boxes exactly as drawn.
kvo::annotations::Annotations annotate(const Scene& scene);

// Writes the scene as a video at `videoPath` (see VideoWriter for the
// containers) and its annotations beside it; returns the annotation path.
// Throws kvo::Exception.
std::string writeVideoSample(const Scene& scene, const std::string& videoPath);

// Writes frame `frame` of the scene as a still at `imagePath`, PNG when the
// path ends in ".png" (any case) and JPEG otherwise, and its annotations (one
// frame, at time 0) beside it; returns the annotation path. Throws
// kvo::Exception.
std::string writeStillSample(const Scene& scene, int frame, const std::string& imagePath);

// The path's extension in lower case, with its dot (".png"), or empty.
std::string lowerExtension(const std::string& path);

}  // namespace vexa::sample
