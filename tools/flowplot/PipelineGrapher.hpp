// Draws one pipeline configuration as a dot digraph.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kvo/engine/PipelineConfig.hpp"
#include "kvo/engine/PipelineValidator.hpp"
#include "tools/flowplot/dotText.hpp"
#include "tools/flowplot/grapherStyles.hpp"

namespace flowplot {

// A stream name for a drawn port that no stream connects: "-42", "-43", ...
// from one process-wide counter that never resets. Main thread only.
std::string nextStreamName();

// Writes one configuration as dot text: header, one line per node, edges,
// footer. In smart mode the registry's descriptions (kvo::NodeRegistry::
// describe) add unconnected declared ports and colour ports by data type,
// and the findings mark ports and nodes. The configuration must outlive the
// grapher and stay unchanged while it lives. Main thread only.
class PipelineGrapher {
public:
    // Decides every colour. Findings naming a node the configuration no
    // longer holds are ignored.
    PipelineGrapher(const kvo::PipelineConfig& config, std::string title, bool smart,
                    std::vector<kvo::PipelineDiagnostic> findings);

    // The ports a node is drawn with: its configured ports (streams named
    // through kvo::PipelineConfig::boundStream), in smart mode with the
    // unconnected declared ones of a type declaring at most 16 of that kind,
    // each under a fresh nextStreamName().
    PortMap inputPorts(const kvo::NodeConfig& node);
    PortMap outputPorts(const kvo::NodeConfig& node);

    // The node's dot identifier (dotNodeId of its type and index).
    std::string nodeId(const kvo::NodeConfig& node) const;

    void writeHeader(std::ostream& out) const;
    // One line: an HTML-like table of inputs, type and outputs.
    void writeNode(std::ostream& out, const kvo::NodeConfig& node);
    // writeNode for every node in configuration order, then an empty line.
    void writeNodes(std::ostream& out);
    // One line per (stream, consumer), in stream-name order, plus the edges of declared parameters.
    void writeEdges(std::ostream& out);
    // The title label (not escaped) and the closing brace.
    void writeFooter(std::ostream& out) const;

private:
    PortMap withDeclared(PortMap ports, bool inputs, const kvo::NodeConfig& node);
    NodeStyle& styleOf(const kvo::NodeConfig& node);

    const kvo::PipelineConfig& config_;
    std::string title_;
    bool smart_;
    std::set<std::string> declaredParameters_;
    // By node index.
    std::map<std::size_t, NodeStyle> styles_;
};

}  // namespace flowplot
