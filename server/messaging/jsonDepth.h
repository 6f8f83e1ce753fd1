// How deeply a JSON text nests, found before it is parsed.
#pragma once

#include <string_view>

// Whether more than `maxDepth` objects and arrays are open at once anywhere
// in `text`, brackets inside strings not counted. Any text is scanned, JSON or
// not; one pass, no allocation. Pure; any thread.
bool nestsDeeperThan(std::string_view text, int maxDepth);
