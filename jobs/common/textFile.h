// Text files that readers see whole or not at all.
#pragma once

#include <string>

// Writes `text` to a new file beside `path` (same folder, unique name,
// created exclusively, so no planted link is followed) and renames it over
// `path`: a reader finds the old file or the whole new one, and a symbolic
// link named `path` is replaced, never written through. The file gets mode
// 0644. On failure nothing is left behind, `why` holds the system's reason
// and the result is false. Never throws beyond allocation; any thread.
bool writeTextFileReplacing(const std::string& path, const std::string& text, std::string& why);
