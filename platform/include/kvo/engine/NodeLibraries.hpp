// Loading compiled node libraries from a folder.
#pragma once

#include <string>

namespace kvo {

// Loads every "*.so" in `folder` (name order) that this process has not
// loaded yet, so the libraries register their node types and sub-pipelines.
// Libraries stay loaded for the life of the process. A folder that does not
// exist holds nothing; a library that fails to load throws kvo::Exception.
void loadNodeLibraries(const std::string& folder);

}  // namespace kvo
