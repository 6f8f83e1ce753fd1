// Terminal colour sequences.
#pragma once

namespace kvo::ansi {

// Write reset after any of the sequences below so that later terminal text loses their colour and
// weight.
extern const char* const reset;
extern const char* const bold;
extern const char* const red;
extern const char* const green;
extern const char* const yellow;
extern const char* const blue;
extern const char* const magenta;
extern const char* const cyan;

}  // namespace kvo::ansi
