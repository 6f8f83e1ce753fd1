// Reading a value text of the plug-in interface into an engine option text.
#pragma once

#include <string>

namespace kvo::vorx {

// The text a YAML quoted scalar ("\"\"", "'a b'", "\"a\\tb\"") denotes; any
// other text, or a quoted one that is not exactly one scalar, unchanged:
// plain values, list texts and parameter references are already in the
// engine's form. Never throws but std::bad_alloc.
std::string quotedValue(const std::string& text);

}  // namespace kvo::vorx
