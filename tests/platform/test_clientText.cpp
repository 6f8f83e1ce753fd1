// How log lines show a client's text: short texts whole, long ones as a start
// and a length, and nothing in them that could forge, break or reorder a line.
#include <string>

#include <gtest/gtest.h>

#include "kvo/log/clientText.hpp"

using kvo::log::clientTextForLog;
using kvo::log::kClientTextLogBytes;

namespace {

struct Case {
    std::string text;
    std::string shown;
};

void expectShown(const Case& c) {
    EXPECT_EQ(clientTextForLog(c.text), c.shown)
        << testing::PrintToString(c.text.substr(0, 40)) << " of " << c.text.size() << " bytes";
}

}  // namespace

TEST(ClientTextForLog, ALongTextShowsItsStartAndItsLength) {
    const std::string limit(kClientTextLogBytes, 'a');
    const Case cases[] = {
        {"{\"msgtype\":\"client\"}", "{\"msgtype\":\"client\"}"},
        {"", ""},
        {limit, limit},
        {limit + "b", limit + " ... (201 bytes)"},
        {limit.substr(1) + "\xc3\xa9", limit.substr(1) + " ... (201 bytes)"},  // never half a character
        {std::string(61440, 'x'), std::string(kClientTextLogBytes, 'x') + " ... (61440 bytes)"},
    };
    for (const auto& c : cases) expectShown(c);
}

TEST(ClientTextForLog, ControlsBidiAndInvalidBytesAreEscaped) {
    const Case cases[] = {
        // Printable text, and characters of other scripts, stand as they are.
        {"/videos/caf\xc3\xa9 \xe6\x98\xa0\xe5\x83\x8f \xf0\x9f\x8e\xa5.mp4",
         "/videos/caf\xc3\xa9 \xe6\x98\xa0\xe5\x83\x8f \xf0\x9f\x8e\xa5.mp4"},
        {"a\\x41", "a\\x41"},
        // C0 controls as the log escapes them everywhere.
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("a\0b", 3) + "\x1b[31m\x7f", "a\\x00b\\x1b[31m\\x7f"},
        // C1 controls.
        {"a\xc2\x80"
         "b\xc2\x85"
         "c\xc2\x9b"
         "d\xc2\x9f",
         "a\\u0080b\\u0085c\\u009bd\\u009f"},
        {"\xc2\xa0", "\xc2\xa0"},  // the first character past them
        // Line and paragraph separators.
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
        // Bidi embeddings, overrides, isolates and marks.
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5"},  // their neighbours stand
        // Bytes that are not UTF-8, one escape each; what follows is read afresh.
        {"a\xff"
         "b\xfe",
         "a\\xffb\\xfe"},
        {"\x80\xbf", "\\x80\\xbf"},  // continuation bytes alone
        {"\xc3"
         "a",
         "\\xc3a"},                                    // a character cut short
        {"\xe2\x80", "\\xe2\\x80"},                    // ... at the end
        {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xe2\x80\xae\xe2"
         "a",
         "\\u202e\\xe2a"},
    };
    for (const auto& c : cases) expectShown(c);
}

TEST(ClientTextForLog, EscapesCountTowardsTheLimitAndAreNeverCut) {
    const std::string nearLimit(kClientTextLogBytes - 3, 'a');
    const Case cases[] = {
        // 197 bytes and a 4-byte escape: the escape does not fit and goes whole.
        {nearLimit + "\xff", nearLimit + " ... (198 bytes)"},
        {nearLimit + "\xe2\x80\xae", nearLimit + " ... (200 bytes)"},
        {nearLimit.substr(1) + "\xff", nearLimit.substr(1) + "\\xff"},
        // A text of stray bytes keeps fifty of them, not two hundred.
        {std::string(61440, '\xff'),
         [] {
             std::string s;
             for (std::size_t i = 0; i < kClientTextLogBytes / 4; ++i) s += "\\xff";
             return s + " ... (61440 bytes)";
         }()},
    };
    for (const auto& c : cases) expectShown(c);
}
