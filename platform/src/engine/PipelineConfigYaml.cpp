// Reading pipeline files (docs/pipeline-format.md) into PipelineConfig.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/PipelineConfig.hpp"
#include "kvo/engine/ValueText.hpp"

namespace kvo {

namespace {

// A problem at a place in the file; the caller adds the file name.
struct FormatError {
    // Holds the line prefix and the message. parse turns it into an Exception that starts with the
    // file's name.
    std::string message;
};

// YAML marks count lines from 0, hence the +1.
[[noreturn]] void fail(const YAML::Node& at, const std::string& message) {
    throw FormatError{"line " + std::to_string(at.Mark().line + 1) + ": " + message};
}

// Maps and sequences are refused. A scalar is returned as its text as written, numbers included.
std::string scalar(const YAML::Node& node, const std::string& what) {
    if (!node.IsScalar()) fail(node, what + " must be a single text value");
    return node.Scalar();
}

// Entries of a mapping in file order; duplicate keys are refused, since
// the YAML library would silently keep one of them.
std::vector<std::pair<std::string, YAML::Node>> entries(const YAML::Node& map, const std::string& what) {
    // A missing or null section, such as "inputs:" with nothing after it, reads as an empty list
    // of entries.
    if (map.IsNull()) return {};
    if (!map.IsMap()) fail(map, what + " must be a mapping");
    std::vector<std::pair<std::string, YAML::Node>> out;
    std::set<std::string> seen;
    for (const auto& entry : map) {
        std::string key = scalar(entry.first, "a key of " + what);
        if (!seen.insert(key).second) fail(entry.first, what + " has '" + key + "' twice");
        out.emplace_back(std::move(key), entry.second);
    }
    return out;
}

// A sequence becomes one list text through formatList, so a list written in the file has the same
// text form as one set in code. Every item must be a scalar.
std::string optionText(const YAML::Node& value, const std::string& what) {
    if (!value.IsSequence()) return scalar(value, what);
    std::vector<std::string> items;
    for (const auto& item : value) items.push_back(scalar(item, "an item of " + what));
    try {
        return valueText::formatList(items);
    } catch (const Exception& e) {
        fail(value, what + ": " + e.what());
    }
}

// index counts from 0, while messages number nodes from 1. Only the five listed keys are accepted.
// The name may be absent, in which case addNode assigns one.
NodeConfig readNode(const YAML::Node& yaml, std::size_t index) {
    const std::string what = "node " + std::to_string(index + 1);
    std::string name;
    std::string type;
    YAML::Node inputs, outputs, options;
    for (const auto& [key, value] : entries(yaml, what)) {
        if (key == "name") {
            name = scalar(value, what + " name");
        } else if (key == "type") {
            type = scalar(value, what + " type");
        } else if (key == "inputs") {
            inputs = value;
        } else if (key == "outputs") {
            outputs = value;
        } else if (key == "options") {
            options = value;
        } else {
            fail(value, what + ": unknown key '" + key + "' (name, type, inputs, outputs, options)");
        }
    }
    if (type.empty()) fail(yaml, what + " has no type");
    NodeConfig node(name, type);
    for (const auto& [port, stream] : entries(inputs, what + " inputs")) {
        node.connectInput(port, scalar(stream, what + " input '" + port + "'"));
    }
    for (const auto& [port, stream] : entries(outputs, what + " outputs")) {
        node.connectOutput(port, scalar(stream, what + " output '" + port + "'"));
    }
    for (const auto& [option, value] : entries(options, what + " options")) {
        node.setOption(option, optionText(value, what + " option '" + option + "'"));
    }
    return node;
}

}  // namespace

// origin is used in every message and kept as the source path. Format errors and YAML library
// errors both become one Exception prefixed with the file's name.
PipelineConfig PipelineConfig::parse(const std::string& yamlText, const std::string& origin, bool allowNoNodes) {
    const std::string prefix = "pipeline file '" + origin + "': ";
    PipelineConfig config;
    config.sourcePath_ = origin;
    try {
        const YAML::Node root = YAML::Load(yamlText);
        if (!root.IsMap()) throw FormatError{"the file must be a mapping with the keys parameters and nodes"};
        YAML::Node nodes;
        for (const auto& [key, value] : entries(root, "the file")) {
            if (key == "nodes") {
                nodes = value;
            } else if (key == "parameters") {
                for (const auto& [name, text] : entries(value, "parameters")) {
                    // A parameter listed without a value has no default: the user must apply one.
                    if (text.IsNull()) continue;
                    // setDefaultParameter refuses malformed names, and fail rethrows that refusal
                    // with the parameter's line.
                    try {
                        config.setDefaultParameter(name, scalar(text, "parameter '" + name + "'"));
                    } catch (const Exception& e) {
                        fail(text, e.what());
                    }
                }
            } else {
                fail(value, "unknown key '" + key + "' (parameters, nodes)");
            }
        }
        // With allowNoNodes, a missing key, a null value or an empty list gives a configuration
        // that holds only parameters.
        if (allowNoNodes && (!nodes || nodes.IsNull() || (nodes.IsSequence() && nodes.size() == 0))) return config;
        if (!nodes.IsSequence() || nodes.size() == 0) {
            throw FormatError{"'nodes' must be a non-empty list of nodes"};
        }
        std::size_t index = 0;
        for (const YAML::Node& node : nodes) {
            try {
                // addNode's refusals, such as duplicate names or bad references, are rethrown with
                // the line of the node.
                config.addNode(readNode(node, index++));
            } catch (const Exception& e) {
                fail(node, e.what());
            }
        }
    } catch (const FormatError& e) {
        throw Exception(prefix + e.message);
    } catch (const YAML::Exception& e) {
        throw Exception(prefix + e.what());
    }
    return config;
}

// The error_code overload of is_regular_file does not throw, so a path that cannot be checked is
// reported as missing. Binary mode reads the bytes unchanged.
PipelineConfig PipelineConfig::load(const std::string& path, bool allowNoNodes) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw Exception("pipeline file '" + path + "': no such file");
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) throw Exception("pipeline file '" + path + "': cannot be read");
    return parse(text.str(), path, allowNoNodes);
}

}  // namespace kvo
