#pragma once

#include "kvo/engine/NodeRegistry.hpp"

namespace kvo::nodes {

// "VideoSource": decodes a video file, a still image or a network stream,
// one frame per pass, on the outputs "image" and "timestamp".
void registerVideoSource(NodeRegistry& registry);

}  // namespace kvo::nodes
