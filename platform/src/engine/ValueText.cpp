// Strict parsing of option and parameter texts.
#include "kvo/engine/ValueText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>

#include "kvo/core/Exception.hpp"

namespace kvo::valueText {

namespace {

// Only spaces and tabs are trimmed; line breaks stay part of the text.
constexpr std::string_view kBlanks = " \t";

// An all-blank text gives an empty view. Example: "  a b\t" gives "a b", and inner blanks are
// kept.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The message quotes the untrimmed text. Example: "malformed integer ' 12x': not a number".
[[noreturn]] void fail(std::string_view what, std::string_view text, std::string_view why) {
    throw Exception("malformed " + std::string(what) + " '" + std::string(text) + "': " + std::string(why));
}

// The whole trimmed text must be consumed, so "12 " gives 12 but "1e3" read as an integer fails at
// the 'e'. std::from_chars also rejects a leading '+', and an out-of-range value sets an error
// code, which is reported as "not a number".
template <class T>
T parseNumber(std::string_view what, std::string_view text) {
    const std::string_view t = trim(text);
    T value{};
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) fail(what, text, "not a number");
    return value;
}

template <class T, class Parse>
std::vector<T> parseItems(std::string_view text, Parse parse) {
    std::vector<T> out;
    for (const std::string& item : parseList(text)) out.push_back(parse(item));
    return out;
}

}  // namespace

// Example: "[ 1, 2 ,3 ]" gives {"1", "2", "3"}, and "[ ]" gives an empty list. "[1,,2]" and "[1,]"
// both fail with an empty item, and "[[1]]" fails on the inner brackets.
std::vector<std::string> parseList(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') fail("list", text, "expected [ item, ... ]");
    const std::string_view inner = t.substr(1, t.size() - 2);
    std::vector<std::string> items;
    if (trim(inner).empty()) return items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = inner.find(',', start);
        const std::string_view item =
            trim(inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start));
        if (item.empty()) fail("list", text, "empty item");
        if (item.find_first_of("[]") != std::string_view::npos) fail("list", text, "nested brackets");
        items.emplace_back(item);
        if (comma == std::string_view::npos) return items;
        start = comma + 1;
    }
}

std::int32_t parseInt(std::string_view text) { return parseNumber<std::int32_t>("integer", text); }

// std::from_chars accepts "inf" and "nan", so the finiteness check is what rejects them.
float parseFloat(std::string_view text) {
    const float value = parseNumber<float>("number", text);
    if (!std::isfinite(value)) fail("number", text, "not finite");
    return value;
}

bool parseBool(std::string_view text) {
    const std::string_view t = trim(text);
    if (t == "true") return true;
    if (t == "false") return false;
    // fail() never returns, so no return statement is needed after it.
    fail("boolean", text, "expected true or false");
}

std::vector<std::int32_t> parseIntList(std::string_view text) {
    return parseItems<std::int32_t>(text, [](const std::string& item) { return parseInt(item); });
}

std::vector<float> parseFloatList(std::string_view text) {
    return parseItems<float>(text, [](const std::string& item) { return parseFloat(item); });
}

std::vector<bool> parseBoolList(std::string_view text) {
    return parseItems<bool>(text, [](const std::string& item) { return parseBool(item); });
}

// Items that would not parse back are rejected: an empty item, blanks at either end, a comma or a
// bracket. Example: {"a", "b"} gives "[a, b]".
std::string formatList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string_view item = items[i];
        if (trim(item) != item || item.empty() || item.find_first_of(",[]") != std::string_view::npos) {
            throw Exception("list item '" + items[i] + "' cannot be written in a list text");
        }
        out += (i == 0 ? "" : ", ");
        out += item;
    }
    return out + "]";
}

// The classic locale always writes '.' as the decimal point. The default precision of six
// significant digits writes 0.1234567f as "0.123457".
std::string formatFloat(float value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

// Only ASCII letters, digits, '_', '-' and '.' are allowed, and the empty name is rejected.
bool isPlainName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

}  // namespace kvo::valueText
