// The pure pieces of the dot writer: colours, escaping, identifiers, row widths, port rows, finding marks.
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "kvo/engine/NodeRegistry.hpp"
#include "tools/flowplot/PipelineGrapher.hpp"
#include "tools/flowplot/dotText.hpp"
#include "tools/flowplot/grapherStyles.hpp"

namespace {

using flowplot::PortStyle;

// The expected colours are fixed outputs of the hash for these names; even the empty name gets a
// palette colour.
TEST(DotText, TypeColoursComeFromTheHashOfTheName) {
    const struct {
        const char* name;
        const char* colour;
    } cases[] = {{"abc", "#0073bb"}, {"", "#d5e242"}};
    for (const auto& c : cases) EXPECT_EQ(flowplot::colourForType(c.name), c.colour) << '"' << c.name << '"';
    // Every name lands on a palette entry, so neighbouring names are told apart by the hash, not by length.
    EXPECT_NE(flowplot::colourForType("image"), flowplot::colourForType("timestamp"));
}

// Escaping & first is what turns "&lt;" into "&amp;lt;" instead of leaving it as an entity; double
// quotes are escaped, single quotes pass through.
TEST(DotText, HtmlEscapingDoesTheAmpersandFirstAndLeavesApostrophes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Map<int, float>", "Map&lt;int, float&gt;"}, {"a&b", "a&amp;b"}, {"&lt;", "&amp;lt;"},
        {"\"q\" 'a'", "&quot;q&quot; 'a'"},           {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(flowplot::escapeHtml(c.in), c.out) << c.in;
}

// From the cases, '<', '>', ',', ' ' and ':' each become 'P' ("ns::Type" gives "nsPPType"), other
// characters such as '_', '.', '-' and '&' stay, and the index is appended even when negative.
TEST(DotText, NodeIdsReplaceTheFiveSeparatorsAndAppendTheIndex) {
    const struct {
        const char* type;
        int index;
        const char* id;
    } cases[] = {
        {"Map<int, float>", 3, "MapPintPPfloatP3"},
        {"ns::Type", 0, "nsPPType0"},
        {"Plain_x.y-z", 12, "Plain_x.y-z12"},
        {"a&b", -1, "a&b-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(flowplot::dotNodeId(c.type, c.index), c.id) << c.type;
}

// Worked: 4 and 6 give 12, equal counts give the count itself, a zero count gives the other, and
// both zero give 1 so a row is never zero wide.
TEST(DotText, RowWidthIsTheLeastCommonMultipleWithoutDividingByZeroOrOverflowing) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const struct {
        std::int32_t inputs, outputs, width;
    } cases[] = {
        {2, 3, 6},
        {0, 3, 3},
        {3, 0, 3},
        {0, 0, 1},
        {4, 6, 12},
        {5, 5, 5},
        {-1, 2, 2},
        // The multiple does not fit in 32 bits: the larger count, so every cell still spans at least one column.
        {kMax, kMax - 1, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flowplot::rowWidth(c.inputs, c.outputs), c.width) << c.inputs << ", " << c.outputs;
    }
}

TEST(DotText, PortRowsCarryTheEscapedStreamAndTheStyle) {
    // No ports give no row at all, not an empty one.
    EXPECT_EQ(flowplot::portRow({}, {}, 1, false), "");
    // Each style holds the fill first, then the border colour, as the expected bgcolor and color
    // attributes show.
    const std::map<std::string, PortStyle> styles = {{"a", {"#FF0000", "#123456"}}, {"b", {"#FFFFFF", "#abcdef"}}};
    // The port attribute is the escaped stream name and the label the escaped port name; "c&d" has
    // no style, so it falls back to a #000000 border and #FFFFFF fill.
    EXPECT_EQ(flowplot::portRow({{"a", "s<1>"}, {"c&d", "t"}}, styles, 3, false),
              "<tr><td port=\"s&lt;1&gt;\" colspan=\"3\" cellpadding=\"2\" color=\"#123456\" bgcolor=\"#FF0000\">"
              "<font point-size=\"10\">a</font></td>"
              "<td port=\"t\" colspan=\"3\" cellpadding=\"2\" color=\"#000000\" bgcolor=\"#FFFFFF\">"
              "<font point-size=\"10\">c&amp;d</font></td></tr>");
    // Thin: a finding's fill stays, a white fill takes the type colour, no label, no border.
    EXPECT_EQ(flowplot::portRow({{"a", "x"}, {"b", "y"}}, styles, 1, true),
              "<tr><td port=\"x\" colspan=\"1\" cellpadding=\"1\" color=\"#123456\" border=\"0\" bgcolor=\"#FF0000\">"
              "<font point-size=\"1\"> </font></td>"
              "<td port=\"y\" colspan=\"1\" cellpadding=\"1\" color=\"#abcdef\" border=\"0\" bgcolor=\"#abcdef\">"
              "<font point-size=\"1\"> </font></td></tr>");
}

// Only exactly one port named "input" (or "output"), matched case-sensitively; no ports at all is
// not a default port.
TEST(DotText, DefaultPortsAreASingleExactlyNamedPort) {
    EXPECT_TRUE(flowplot::hasOnlyDefaultInput({{"input", "s"}}));
    EXPECT_FALSE(flowplot::hasOnlyDefaultInput({{"Input", "s"}}));
    EXPECT_FALSE(flowplot::hasOnlyDefaultInput({{"input", "s"}, {"more", "t"}}));
    EXPECT_FALSE(flowplot::hasOnlyDefaultInput({}));
    EXPECT_TRUE(flowplot::hasOnlyDefaultOutput({{"output", "s"}}));
    EXPECT_FALSE(flowplot::hasOnlyDefaultOutput({{"input", "s"}}));
}

// All 10000 characters come back, so the result is not cut at a fixed buffer size.
TEST(DotText, FormatStringTakesTextsOfAnyLength) {
    const std::string longText(10000, 'x');
    EXPECT_EQ(flowplot::formatString("[%s|%d]", longText, -7), "[" + longText + "|-7]");
}

// Each case lists the fill expected on port "p" of the inputs, of the outputs, and of the node;
// nullptr means the kind adds no entry for that port.
TEST(FindingMarks, EachKindMarksItsPlaceAndLaterFindingsWin) {
    const struct {
        int kind;
        const char* input;
        const char* output;
        const char* node;
    } cases[] = {
        {3, "#FF0000", nullptr, "#FFFFFF"},  {12, "#FF0000", nullptr, "#FFFFFF"}, {14, "#FF0000", nullptr, "#FFFFFF"},
        {16, "#FF0000", nullptr, "#FFFFFF"}, {5, nullptr, "#FF0000", "#FFFFFF"},  {11, nullptr, "#FF0000", "#FFFFFF"},
        {6, nullptr, nullptr, "#FFFF00"},    {10, nullptr, nullptr, "#FF0000"},   {13, nullptr, nullptr, "#FF0000"},
        {15, nullptr, nullptr, "#FF0000"},   {4, nullptr, nullptr, "#FFFFFF"},    {7, nullptr, nullptr, "#FFFFFF"},
        {8, nullptr, nullptr, "#FFFFFF"},    {9, nullptr, nullptr, "#FFFFFF"},    {0, nullptr, nullptr, "#FFFFFF"},
        {17, nullptr, nullptr, "#FFFFFF"},
    };
    for (const auto& c : cases) {
        flowplot::NodeStyle style;
        flowplot::markFinding(style, c.kind, "p");
        EXPECT_EQ(style.bgcolor, c.node) << c.kind;
        // "none" tells a port that was never added apart from one added with some fill.
        const auto fill = [](const std::map<std::string, PortStyle>& ports) {
            return ports.contains("p") ? ports.at("p").bgcolor : std::string("none");
        };
        EXPECT_EQ(fill(style.inputs), c.input ? c.input : "none") << c.kind;
        EXPECT_EQ(fill(style.outputs), c.output ? c.output : "none") << c.kind;
    }
    // Kinds 6 and 10 both colour the node; whichever is marked last decides, in either order.
    flowplot::NodeStyle yellowThenRed;
    flowplot::markFinding(yellowThenRed, 6, "");
    flowplot::markFinding(yellowThenRed, 10, "");
    EXPECT_EQ(yellowThenRed.bgcolor, "#FF0000");
    flowplot::NodeStyle redThenYellow;
    flowplot::markFinding(redThenYellow, 10, "");
    flowplot::markFinding(redThenYellow, 6, "");
    EXPECT_EQ(redThenYellow.bgcolor, "#FFFF00");
}

// Names run from in100 upward so all have three digits and map order matches the index.
kvo::NodeSpecification withInputs(int count) {
    kvo::NodeSpecification nodeSpec;
    for (int i = 0; i < count; ++i)
        nodeSpec.inputs["in" + std::to_string(100 + i)] = {kvo::VariantType::Image, true, ""};
    return nodeSpec;
}

// In smart mode a node declaring 16 inputs shows every declared input beside its configured one,
// while one declaring 17 shows only the configured port; normal mode never adds declared ports.
TEST(Grapher, UnconnectedDeclaredPortsAreDrawnUpToSixteenDeclared) {
    kvo::NodeRegistry::instance().registerDescription("GrapherSixteen", withInputs(16));
    kvo::NodeRegistry::instance().registerDescription("GrapherSeventeen", withInputs(17));
    kvo::PipelineConfig config;
    kvo::NodeConfig sixteen("a", "GrapherSixteen");
    sixteen.connectInput("input", "s");
    kvo::NodeConfig seventeen("b", "GrapherSeventeen");
    seventeen.connectInput("input", "s");
    config.addNode(sixteen);
    config.addNode(seventeen);

    flowplot::PipelineGrapher smart(config, "t", true, {});
    EXPECT_EQ(smart.inputPorts(config.getNodes()[0]).size(), 17u);  // the configured port and the 16 declared
    EXPECT_EQ(smart.inputPorts(config.getNodes()[1]).size(), 1u);
    flowplot::PipelineGrapher normal(config, "t", false, {});
    EXPECT_EQ(normal.inputPorts(config.getNodes()[0]).size(), 1u);
}

// "gone" is not in the configuration, so only "kept" is marked, with a red fill on its type label.
TEST(Grapher, FindingsForNodesTheConfigurationNoLongerHoldsAreIgnored) {
    kvo::PipelineConfig config;
    config.addNode(kvo::NodeConfig("kept", "Unknown"));
    const std::vector<kvo::PipelineDiagnostic> findings = {{10, "gone", "", true, "unknown"},
                                                           {10, "kept", "", true, "unknown"}};
    flowplot::PipelineGrapher grapher(config, "t", true, findings);
    std::ostringstream out;
    grapher.writeNodes(out);
    EXPECT_NE(out.str().find("bgcolor=\"#FF0000\"><b>Unknown</b>"), std::string::npos) << out.str();
}

}  // namespace
