// The tolerant loader entry for tools.
#include "kvo/engine/loadConfigFile.hpp"

namespace kvo::yaml {

PipelineConfig loadConfigFile(const std::string& path, bool tolerant) { return PipelineConfig::load(path, tolerant); }

}  // namespace kvo::yaml
