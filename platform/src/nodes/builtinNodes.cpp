/*
 * Fills the given registry with the video source, scripted detections and frame statistics node
 * types, calling each one's registration function in turn.
 */
#include "nodes/builtinNodes.hpp"

#include "nodes/FrameStatisticsNode.hpp"
#include "nodes/ScriptedDetectionsNode.hpp"
#include "nodes/VideoSourceNode.hpp"

namespace kvo {

void registerBuiltinNodes(NodeRegistry& registry) {
    nodes::registerVideoSource(registry);
    nodes::registerScriptedDetections(registry);
    nodes::registerFrameStatistics(registry);
}

}  // namespace kvo
