// The colours of a drawn node and its ports, and how findings and data types set them.
#pragma once

#include <map>
#include <string>

namespace flowplot {

// Colours of one port cell.
struct PortStyle {
    // The cell's fill.
    std::string bgcolor = "#FFFFFF";
    // The port's data type colour: the cell's frame and the edges that leave it.
    std::string color = "#000000";
};

// Colours of one node.
struct NodeStyle {
    std::map<std::string, PortStyle> inputs;
    std::map<std::string, PortStyle> outputs;
    // The fill of the title cell.
    std::string bgcolor = "#FFFFFF";
    std::string color = "#000000";
};

// The colour of a data type name: its 64-bit FNV-1a hash modulo 16 picks a
// palette entry. Deterministic across runs and machines.
std::string colourForType(const std::string& typeName);

// Marks one validation finding (kind number, port name) on the style of its
// node: red inputs, red outputs, a yellow or red node, or nothing for the
// kinds that have no mark. A later call overwrites what an earlier one set.
void markFinding(NodeStyle& style, int kind, const std::string& port);

}  // namespace flowplot
