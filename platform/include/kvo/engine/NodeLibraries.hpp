// Loading compiled node libraries from a folder.
#pragma once

#include <string>

namespace kvo {

// Loads every "*.so" in `folder` (name order) that this process has not
// tried yet, so the libraries register their node types and sub-pipelines.
// Libraries stay loaded for the life of the process. A folder that does not
// exist holds nothing; a file that does not load (not a library, a missing
// dependency) is skipped with a warning and not tried again. Throws
// kvo::Exception only when the folder cannot be listed. Any thread; loads
// are serialised.
void loadNodeLibraries(const std::string& folder);

}  // namespace kvo
