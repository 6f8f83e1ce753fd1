// The kinds of node search path.
#pragma once

namespace kvo {

// What a node search path holds.
enum class NodeLanguage : int {
    // Pipeline files ("<type>.yaml"): a node of that type is expanded as a sub-pipeline.
    Definition = 0,
    // Shared libraries ("*.so") that register node types when loaded.
    Compiled = 1,
    // Declarative node type descriptions, for validation tools.
    Declarative = 2,
};

}  // namespace kvo
