// Making the node definitions on search paths known to the registry.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kvo/engine/NodeLanguage.hpp"
#include "kvo/engine/NodeSpecification.hpp"

namespace kvo {

// Constructing one makes the definitions on the given folders known to
// NodeRegistry::instance(): Compiled folders are loaded as node libraries
// (their types and sub-pipelines register as they load), Declarative
// folders' "*.node" files (docs/flowplot.md) and Definition
// folders' "*.yaml" pipeline files become descriptions (by type name, by
// file stem). A file that cannot be read is skipped with a warning naming
// it; a folder that does not exist holds nothing. Throws kvo::Exception only
// when a Compiled folder cannot be listed. The object holds nothing after
// construction. Any thread.
class DynamicNodeFactory {
public:
    explicit DynamicNodeFactory(const std::map<NodeLanguage, std::vector<std::string>>& searchPaths);
};

// One declarative node type: its name and its ports and options.
struct NodeDefinition {
    std::string type;
    NodeSpecification nodeSpec;
};

// Reads one node definition file; throws kvo::Exception naming the file
// (and the line) for a missing or malformed one. Any thread.
NodeDefinition readNodeDefinition(const std::string& path);

}  // namespace kvo
