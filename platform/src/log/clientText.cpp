// A client's text made safe and short for a log line.
#include "kvo/log/clientText.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <boost/locale/utf.hpp>

namespace kvo::log {

namespace {

using CodePoint = std::uint32_t;
using Utf8 = boost::locale::utf::utf_traits<char>;

struct Range {
    CodePoint first;
    CodePoint last;
};

// Characters a terminal or an editor would act on instead of showing: line
// breaks, C1 controls, and the bidi controls that reorder what surrounds them.
constexpr std::array kEscapedRanges{
    Range{0x00, 0x1f},     Range{0x7f, 0x9f},     Range{0x061c, 0x061c}, Range{0x200e, 0x200f},
    Range{0x2028, 0x2029}, Range{0x202a, 0x202e}, Range{0x2066, 0x2069},
};

// The short forms the log's own escaping uses for these controls.
constexpr std::array<std::pair<char, std::string_view>, 3> kShortEscapes{{
    {'\n', "\\n"},
    {'\r', "\\r"},
    {'\t', "\\t"},
}};

bool escaped(CodePoint c) {
    return std::any_of(kEscapedRanges.begin(), kEscapedRanges.end(),
                       [c](const Range& r) { return r.first <= c && c <= r.last; });
}

// How one character or stray byte is shown: a C0 control and a byte that is
// not UTF-8 as \xNN, like the log's own escaping; any other escaped
// character as \uNNNN.
std::string escape(CodePoint c, bool strayByte) {
    const auto shortForm = std::find_if(kShortEscapes.begin(), kShortEscapes.end(),
                                        [c](const auto& e) { return static_cast<CodePoint>(e.first) == c; });
    if (!strayByte && shortForm != kShortEscapes.end()) return std::string(shortForm->second);
    char buf[12];
    if (strayByte || c < 0x80) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    }
    return buf;
}

}  // namespace

std::string clientTextForLog(std::string_view text, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 24);
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char* const start = p;
        const CodePoint c = Utf8::decode(p, end);
        std::string escapedForm;
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
            p = start + 1;  // only the first byte is not UTF-8; the next may start a character
            escapedForm = escape(static_cast<unsigned char>(*start), true);
        } else if (escaped(c)) {
            escapedForm = escape(c, false);
        }
        const std::string_view piece =
            escapedForm.empty() ? std::string_view(start, static_cast<std::size_t>(p - start)) : escapedForm;
        if (out.size() + piece.size() > maxBytes) {
            out.append(" ... (").append(std::to_string(text.size())).append(" bytes)");
            return out;
        }
        out += piece;
    }
    return out;
}

}  // namespace kvo::log
