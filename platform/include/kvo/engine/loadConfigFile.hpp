// The loader entry for tools that draw or check pipeline files.
#pragma once

#include <string>

#include "kvo/engine/PipelineConfig.hpp"

namespace kvo::yaml {

// Reads the pipeline file at `path`. With `tolerant` a file without nodes
// (a graph still being written) loads as an empty configuration. Throws
// kvo::Exception (a std::runtime_error) naming the file, and the line where
// known, when the file is missing, unreadable or malformed. Any thread.
PipelineConfig loadConfigFile(const std::string& path, bool tolerant);

}  // namespace kvo::yaml
