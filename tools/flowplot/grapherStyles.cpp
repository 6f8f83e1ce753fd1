// Type colours and finding marks.
#include "tools/flowplot/grapherStyles.hpp"

#include <array>
#include <cstdint>

namespace flowplot {

namespace {

// Sixteen entries, and colourForType picks one by hash modulo the array size, so reordering,
// adding or removing an entry changes the colour of every type name.
constexpr std::array<const char*, 16> kPalette = {
    "#793c32", "#d24a38", "#c7a490", "#ca893d", "#b9be4c", "#d5e242", "#526937", "#56bb00",
    "#6fc58a", "#567f77", "#71acc1", "#0073bb", "#3a3941", "#6c48c7", "#572d6c", "#cb50c3",
};

// The 64-bit FNV offset basis and prime; changing either changes every type's colour.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

constexpr const char* kRed = "#FF0000";
constexpr const char* kYellow = "#FFFF00";

enum class Mark { Input, Output, Node };

struct FindingMark {
    int kind;
    Mark mark;
    const char* colour;
};

// The finding kinds (kvo::DiagnosticKind) that leave a mark.
constexpr FindingMark kMarks[] = {
    {3, Mark::Input, kRed},  {12, Mark::Input, kRed},  {14, Mark::Input, kRed},  {16, Mark::Input, kRed},
    {5, Mark::Output, kRed}, {11, Mark::Output, kRed}, {6, Mark::Node, kYellow}, {10, Mark::Node, kRed},
    {13, Mark::Node, kRed},  {15, Mark::Node, kRed},
};

}  // namespace

std::string colourForType(const std::string& typeName) {
    std::uint64_t hash = kFnvOffset;
    for (const char c : typeName) {
        // Each byte goes in as unsigned char, so characters above 0x7F hash the same whether char
        // is signed or not; XOR before multiply is the FNV-1a order.
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return kPalette[hash % kPalette.size()];
}

void markFinding(NodeStyle& style, int kind, const std::string& port) {
    // Every table entry whose kind matches is applied in table order, and a kind absent from
    // kMarks leaves the style untouched. An Input or Output mark creates the port's entry through
    // map operator[] when the port is not there yet, with default colours except the fill.
    for (const FindingMark& m : kMarks) {
        if (m.kind != kind) continue;
        switch (m.mark) {
            case Mark::Input: style.inputs[port].bgcolor = m.colour; break;
            case Mark::Output: style.outputs[port].bgcolor = m.colour; break;
            case Mark::Node: style.bgcolor = m.colour; break;
        }
    }
}

}  // namespace flowplot
