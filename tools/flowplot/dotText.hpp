// The text pieces of a dot graph: formatting, escaping, identifiers and port rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <type_traits>

#include "tools/flowplot/grapherStyles.hpp"

namespace flowplot {

// Ordered by port name: port name -> stream name.
using PortMap = std::map<std::string, std::string>;

namespace detail {
std::string formatChecked(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline const char* formatArgument(const std::string& text) { return text.c_str(); }
template <class T>
requires std::is_arithmetic_v<T> T formatArgument(T value) { return value; }
}  // namespace detail

// printf-style formatting into a text of any length; the empty text when
// formatting fails. The template is a string literal of the program, never
// a user's text; texts are passed as std::string.
template <std::size_t N, class... Values>
std::string formatString(const char (&format)[N], const Values&... values) {
    return detail::formatChecked(format, detail::formatArgument(values)...);
}

// "&", "<", ">" and the double quote as HTML entities, the ampersand first.
std::string escapeHtml(const std::string& text);

// The dot identifier of a node: its type name with each of "<>, :" as "P",
// then its index in decimal (a negative index with its sign).
std::string dotNodeId(const std::string& type, int index);

// The number of columns of a node's table: the least common multiple of the
// input and output port counts, or the largest of them and 1 when either is
// 0 (or negative), or when the multiple would not fit in 32 bits.
std::int32_t rowWidth(std::int32_t inputs, std::int32_t outputs);

// One table row with a cell per port (in port-name order), addressed by its
// escaped stream name; the empty text for no ports. A thin row is a row of
// unlabeled bars filled with the port colour (white fills take it).
std::string portRow(PortMap ports, const std::map<std::string, PortStyle>& portStyles, std::int32_t colspan, bool thin);

// The node's only configured input is the port "input" / only output "output".
bool hasOnlyDefaultInput(const PortMap& configuredInputs);
bool hasOnlyDefaultOutput(const PortMap& configuredOutputs);

}  // namespace flowplot
