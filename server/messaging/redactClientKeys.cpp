// Masking client keys in message texts before they are logged.
#include "server/messaging/redactClientKeys.h"

#include <algorithm>

namespace {

constexpr std::string_view kKeyName = "\"clientkey\"";
constexpr std::size_t kShownCharacters = 8;

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && isJsonBlank(text[at])) ++at;
    return at;
}

// The length of the character at `at` of a JSON text's value: an escape
// ("\"", "\u00e9", or as the log shows a control, "\x85") or a UTF-8
// sequence, so a masked key never ends inside one.
std::size_t characterLength(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (c == '\\' && at + 1 < text.size()) {
        const char kind = text[at + 1];
        length = kind == 'u' ? 6 : kind == 'x' ? 4 : 2;
    } else if (c >= 0xc0) {
        length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        // Stop at the first byte that does not continue the character.
        for (std::size_t i = 1; i < length; ++i) {
            if (at + i >= text.size() || (static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return i;
        }
    }
    return std::min(length, text.size() - at);
}

// Where the first kShownCharacters characters of the value from `start` to `end` end.
std::size_t shownEnd(std::string_view text, std::size_t start, std::size_t end) {
    std::size_t at = start;
    for (std::size_t shown = 0; shown < kShownCharacters && at < end; ++shown) at += characterLength(text, at);
    return std::min(at, end);
}

}  // namespace

std::optional<std::string> redactClientKeys(std::string_view text) {
    std::size_t found = text.find(kKeyName);
    if (found == std::string_view::npos) return std::nullopt;

    std::string out;
    std::size_t copied = 0;
    while (found != std::string_view::npos) {
        std::size_t at = skipBlanks(text, found + kKeyName.size());
        const bool isMember = at < text.size() && text[at] == ':';
        if (isMember) at = skipBlanks(text, at + 1);
        if (!isMember || at >= text.size() || text[at] != '"') {
            found = text.find(kKeyName, found + kKeyName.size());
            continue;
        }
        const std::size_t valueStart = at + 1;
        std::size_t valueEnd = valueStart;
        while (valueEnd < text.size() && text[valueEnd] != '"') valueEnd += text[valueEnd] == '\\' ? 2 : 1;
        valueEnd = std::min(valueEnd, text.size());
        const std::size_t shown = shownEnd(text, valueStart, valueEnd);
        if (shown < valueEnd) {
            out.append(text.substr(copied, shown - copied));
            out += "...";
            copied = valueEnd;
        }
        found = text.find(kKeyName, valueEnd);
    }
    if (copied == 0) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}
