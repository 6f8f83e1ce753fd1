#pragma once

namespace kvo {

class NodeRegistry;

// Registers the node types that ship with the platform.
void registerBuiltinNodes(NodeRegistry& registry);

}  // namespace kvo
