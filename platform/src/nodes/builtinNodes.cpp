#include "builtinNodes.hpp"

#include "FrameStatisticsNode.hpp"
#include "ScriptedDetectionsNode.hpp"
#include "VideoSourceNode.hpp"

namespace kvo {

void registerBuiltinNodes(NodeRegistry& registry) {
    nodes::registerVideoSource(registry);
    nodes::registerScriptedDetections(registry);
    nodes::registerFrameStatistics(registry);
}

}  // namespace kvo
