// Terminal colour sequences.
#include "kvo/log/ansi.hpp"

namespace kvo::ansi {

// Standard ANSI select-graphic-rendition sequences; reset clears the bold and colour set by the
// others.
const char* const reset = "\033[0m";
const char* const bold = "\033[1m";
const char* const red = "\033[31m";
const char* const green = "\033[32m";
const char* const yellow = "\033[33m";
const char* const blue = "\033[34m";
const char* const magenta = "\033[35m";
const char* const cyan = "\033[36m";

}  // namespace kvo::ansi
