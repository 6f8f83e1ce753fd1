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
        if (valueEnd - valueStart > kShownCharacters) {
            out.append(text.substr(copied, valueStart + kShownCharacters - copied));
            out += "...";
            copied = valueEnd;
        }
        found = text.find(kKeyName, valueEnd);
    }
    if (copied == 0) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}
