// Colours, port lists and the dot text of PipelineGrapher.
#include "tools/flowplot/PipelineGrapher.hpp"

#include "kvo/engine/NodeRegistry.hpp"

namespace flowplot {

namespace {

// Types declaring more ports than this get no unconnected ones drawn: the node would be unreadable.
constexpr std::size_t kMaxDrawnDeclaredPorts = 16;

// One counter serves every grapher in the process, so no two unconnected ports get the same name.
int streamCounter = 42;

// Keeps the configured port names as keys, so ports come out in port-name order with their
// resolved streams.
PortMap bound(const kvo::PipelineConfig& config, const std::map<std::string, std::string>& bindings) {
    PortMap ports;
    for (const auto& [port, text] : bindings) ports.emplace(port, config.boundStream(text));
    return ports;
}

}  // namespace

// Post-increment returns the current value before advancing it, so the first name is "-42".
std::string nextStreamName() { return "-" + std::to_string(streamCounter++); }

PipelineGrapher::PipelineGrapher(const kvo::PipelineConfig& config, std::string title, bool smart,
                                 std::vector<kvo::PipelineDiagnostic> findings)
    : config_(config), title_(std::move(title)), smart_(smart) {
    // Outside smart mode no colours are set. styleOf later creates default styles on demand.
    if (!smart_) return;
    declaredParameters_ = config_.getDeclaredInputParameters();
    // merge moves the output parameter names into the input set. Only the union is used later.
    declaredParameters_.merge(config_.getDeclaredOutputParameters());
    for (const kvo::NodeConfig& node : config_) {
        // A type the registry does not describe keeps its default colours.
        const auto nodeSpec = kvo::NodeRegistry::instance().describe(node.getType());
        if (!nodeSpec) continue;
        NodeStyle& style = styleOf(node);
        // In smart mode this also draws names from nextStreamName for unconnected declared ports,
        // so writeNode later sees different names for them. Styles are keyed by port name, so the
        // colours still match.
        for (const auto& [port, stream] : inputPorts(node)) {
            const auto meta = nodeSpec->inputs.find(port);
            // A configured port that the type does not declare stays uncoloured.
            if (meta != nodeSpec->inputs.end())
                style.inputs[port].color = colourForType(kvo::toString(meta->second.type));
        }
        for (const auto& [port, stream] : outputPorts(node)) {
            const auto meta = nodeSpec->outputs.find(port);
            if (meta != nodeSpec->outputs.end()) {
                style.outputs[port].color = colourForType(kvo::toString(meta->second.type));
            }
        }
    }
    for (const kvo::PipelineDiagnostic& finding : findings) {
        const auto index = config_.nodeIndex(finding.node);
        // A finding whose node has no index is dropped.
        if (index) markFinding(styles_[*index], finding.kind, finding.port);
    }
}

NodeStyle& PipelineGrapher::styleOf(const kvo::NodeConfig& node) {
    // operator[] creates a default NodeStyle for a node not styled yet, so this never fails a
    // lookup.
    return styles_[static_cast<std::size_t>(config_.getNodeIndex(node))];
}

PortMap PipelineGrapher::withDeclared(PortMap ports, bool inputs, const kvo::NodeConfig& node) {
    if (!smart_) return ports;
    const auto nodeSpec = kvo::NodeRegistry::instance().describe(node.getType());
    if (!nodeSpec) return ports;
    const auto& declared = inputs ? nodeSpec->inputs : nodeSpec->outputs;
    // For example, a type declaring 17 outputs is drawn with its configured outputs only.
    if (declared.size() > kMaxDrawnDeclaredPorts) return ports;
    for (const auto& [port, meta] : declared) {
        // Configured ports keep their streams. Only missing declared ports get a fresh name.
        if (!ports.contains(port)) ports.emplace(port, nextStreamName());
    }
    return ports;
}

PortMap PipelineGrapher::inputPorts(const kvo::NodeConfig& node) {
    return withDeclared(bound(config_, node.getInputs()), true, node);
}

PortMap PipelineGrapher::outputPorts(const kvo::NodeConfig& node) {
    return withDeclared(bound(config_, node.getOutputs()), false, node);
}

std::string PipelineGrapher::nodeId(const kvo::NodeConfig& node) const {
    return dotNodeId(node.getType(), config_.getNodeIndex(node));
}

void PipelineGrapher::writeHeader(std::ostream& out) const {
    out << "\ndigraph pipeline {\n    node [shape=plaintext];\n    graph [concentrate=true];\n";
}

void PipelineGrapher::writeNode(std::ostream& out, const kvo::NodeConfig& node) {
    const PortMap inputs = inputPorts(node);
    const PortMap outputs = outputPorts(node);
    const auto g = static_cast<std::int32_t>(inputs.size());
    const auto h = static_cast<std::int32_t>(outputs.size());
    // Both rows span the same number of columns. With 2 inputs and 3 outputs the width is 6: input
    // cells span 3 and output cells span 2.
    const std::int32_t width = rowWidth(g, h);
    const NodeStyle& style = styleOf(node);
    // This is decided on the configured ports, not the drawn ones, so declared extras do not
    // change it.
    const bool defaultInput = hasOnlyDefaultInput(node.getInputs());
    const bool defaultOutput = hasOnlyDefaultOutput(node.getOutputs());
    out << formatString(
        "    %s [label=<<table border=\"0\" cellborder=\"2\" cellspacing=\"0\" cellpadding=\"4\" valign=\"middle\">",
        nodeId(node));
    // A node with only the default input draws no input row outside smart mode. In smart mode that
    // row is drawn thin.
    if (g > 0 && (!defaultInput || smart_)) out << portRow(inputs, style.inputs, width / g, defaultInput);
    out << formatString("<tr><td colspan=\"%d\" bgcolor=\"%s\"><b>%s</b></td></tr>", width, style.bgcolor,
                        escapeHtml(node.getType()));
    if (h > 0 && (!defaultOutput || smart_)) out << portRow(outputs, style.outputs, width / h, defaultOutput);
    out << "</table>>];\n";
}

void PipelineGrapher::writeNodes(std::ostream& out) {
    for (const kvo::NodeConfig& node : config_) writeNode(out, node);
    out << "\n";
}

void PipelineGrapher::writeEdges(std::ostream& out) {
    const auto& nodes = config_.getNodes();
    for (const auto& [stream, info] : config_.getAllStreamInfo()) {
        std::string source;
        std::string colour;
        // The edge leaves the producer's port cell. A producer with only the "output" port is
        // addressed as a whole node.
        if (info.producer) {
            const kvo::NodeConfig& producer = nodes[*info.producer];
            source = nodeId(producer) + (hasOnlyDefaultOutput(producer.getOutputs()) ? "" : ":" + stream);
            colour = styleOf(producer).outputs[info.producerPort].color;
        } else if (declaredParameters_.contains(stream)) {
            source = stream;
        } else {
            // A stream with no producer and no declared parameter gets no edges at all.
            continue;
        }
        for (const std::size_t consumer : info.consumers) {
            const kvo::NodeConfig& node = nodes[consumer];
            const std::string target = nodeId(node) + (hasOnlyDefaultInput(node.getInputs()) ? "" : ":" + stream);
            out << formatString("    %s:s -> %s [color=\"%s\"];\n", source, target, colour);
        }
        // A declared parameter that a node produces also gets an edge from that producer to the
        // parameter's own node.
        if (declaredParameters_.contains(stream) && source != stream) {
            out << "    " << source << ":s -> " << stream << "[color=\"" << colour << "\"]\n";
        }
    }
}

void PipelineGrapher::writeFooter(std::ostream& out) const {
    out << formatString("label=<<b><font point-size=\"24\">%s</font></b>>;\nlabelloc=top;\n", title_);
    out << "}\n";
}

}  // namespace flowplot
