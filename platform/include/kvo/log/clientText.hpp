// How a log line shows text a client sent: paths, names, messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvo::log {

// The most bytes one client text takes in a log line, escapes included.
inline constexpr std::size_t kClientTextLogBytes = 200;

// `text` as a log line shows it: controls and characters that reorder or
// break a line in a reader (C0 and C1 controls, U+2028/U+2029, the bidi
// controls) and bytes that are not UTF-8 are escaped (\n, \r, \t, \xNN for a
// byte, \uNNNN for a character); of the result at most kClientTextLogBytes
// (or `maxBytes`, for a text the server wrote that quotes a client's, such as
// a reply) are kept, never ending inside an escape or a character, followed by
// " ... (<n> bytes)" with the text's length when anything was left out. So a
// client's text costs the log a short line whatever its size, and what it
// holds cannot forge or hide a line. Any thread; throws only on allocation
// failure.
std::string clientTextForLog(std::string_view text, std::size_t maxBytes = kClientTextLogBytes);

}  // namespace kvo::log
