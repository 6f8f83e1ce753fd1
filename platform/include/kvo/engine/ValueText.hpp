// Strict readers of option and parameter texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Each throws kvo::Exception, quoting the text, when the whole text is not
// exactly one value of its kind.
namespace kvo::valueText {

// "[ a, b ]" -> {"a", "b"}; "[]" and "[  ]" -> {}. Blanks around items are
// dropped; an item may not be empty nor hold a bracket. There is no quoting:
// an item cannot hold a comma.
std::vector<std::string> parseList(std::string_view text);

std::int32_t parseInt(std::string_view text);
// Finite decimal numbers only; the C locale's notation whatever the process locale.
float parseFloat(std::string_view text);
// "true" or "false".
bool parseBool(std::string_view text);

std::vector<std::int32_t> parseIntList(std::string_view text);
std::vector<float> parseFloatList(std::string_view text);
std::vector<bool> parseBoolList(std::string_view text);

// The list text parseList reads back as `items`; throws for items it could not hold.
std::string formatList(const std::vector<std::string>& items);

// A float as parseFloat reads it back, written as a default-formatted stream
// in the C locale writes it: "100", "0.5", "1e-05" (six significant digits).
std::string formatFloat(float value);

// Whether `name` is made only of ASCII letters, digits, '_', '-' and '.', and
// is not empty: such a name can stand as a list item or a file name without
// changing the structure of the text or path around it.
bool isPlainName(std::string_view name);

}  // namespace kvo::valueText
