#pragma once

#include "kvo/engine/NodeRegistry.hpp"

namespace kvo::nodes {

// "ScriptedDetections": replays the annotated detections of each decoded
// frame (plates, vehicles, persons, faces) as a detector and tracker would
// report them, with crops cut from the frame.
void registerScriptedDetections(NodeRegistry& registry);

}  // namespace kvo::nodes
