// Loading node libraries, node definition files and sub-pipeline files from search paths.
#include "kvo/engine/DynamicNodeFactory.hpp"

#include <algorithm>
#include <filesystem>

#include <yaml-cpp/yaml.h>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeLibraries.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/PipelineConfig.hpp"
#include "kvo/engine/SubpipelineParameters.hpp"
#include "kvo/engine/ValueText.hpp"
#include "kvo/log/log.hpp"

namespace kvo {

static const char* const kLogger = "root";

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const YAML::Node& at, const std::string& message) {
    // yaml-cpp counts lines from 0, so one is added to match the line numbers an editor shows.
    throw Exception("line " + std::to_string(at.Mark().line + 1) + ": " + message);
}

std::string scalar(const YAML::Node& node, const std::string& what) {
    // A mapping or sequence where a single value belongs fails, naming the offending node's line.
    if (!node.IsScalar()) fail(node, what + " must be a single text value");
    return node.Scalar();
}

// Looks a name up among an enum's printed names, the first `count` values.
template <class E, std::size_t count>
E byName(const YAML::Node& node, const std::string& what) {
    // Only values 0 to count-1 are tried, so the enum's printed names must run contiguously from
    // 0. The list of known names for the error message is built in the same loop.
    const std::string name = scalar(node, what);
    std::string known;
    for (int i = 0; i < static_cast<int>(count); ++i) {
        if (name == toString(static_cast<E>(i))) return static_cast<E>(i);
        known += std::string(known.empty() ? "" : ", ") + toString(static_cast<E>(i));
    }
    fail(node, what + ": unknown type '" + name + "' (" + known + ")");
}

// How many VariantType and OptionKind values byName tries, for ports and options respectively.
constexpr std::size_t kVariantTypes = 10;
constexpr std::size_t kOptionKinds = 8;

// "port: type" or "port: {type: ..., required: ...}".
NodeSpecification::CommonMeta portMeta(const YAML::Node& value, const std::string& what) {
    NodeSpecification::CommonMeta meta;
    // A plain scalar is shorthand for the type alone; required and description keep their
    // defaults.
    if (!value.IsMap()) {
        meta.type = byName<VariantType, kVariantTypes>(value, what);
        return meta;
    }
    for (const auto& entry : value) {
        const std::string key = scalar(entry.first, "a key of " + what);
        if (key == "type") {
            meta.type = byName<VariantType, kVariantTypes>(entry.second, what);
        } else if (key == "required") {
            meta.required = valueText::parseBool(scalar(entry.second, what + " required"));
        } else if (key == "description") {
            meta.description = scalar(entry.second, what + " description");
        } else {
            // An unknown key fails instead of being ignored, so a misspelt key is reported with
            // its line.
            fail(entry.first, what + ": unknown key '" + key + "' (type, required, description)");
        }
    }
    return meta;
}

NodeSpecification::OptionMeta optionMeta(const YAML::Node& value, const std::string& what) {
    NodeSpecification::OptionMeta meta;
    if (!value.IsMap()) {
        // The same shorthand as for ports: a bare scalar names the kind.
        meta.kind = byName<OptionKind, kOptionKinds>(value, what);
        return meta;
    }
    for (const auto& entry : value) {
        const std::string key = scalar(entry.first, "a key of " + what);
        if (key == "kind") {
            meta.kind = byName<OptionKind, kOptionKinds>(entry.second, what);
        } else if (key == "default") {
            meta.defaultValue = scalar(entry.second, what + " default");
        } else if (key == "description") {
            meta.description = scalar(entry.second, what + " description");
        } else {
            fail(entry.first, what + ": unknown key '" + key + "' (kind, default, description)");
        }
    }
    return meta;
}

template <class Meta, class Read>
void readMap(const YAML::Node& map, const std::string& what, std::map<std::string, Meta>& into, Read read) {
    // A key written with no value, as in "inputs:", reads as an empty mapping.
    if (map.IsNull()) return;
    if (!map.IsMap()) fail(map, what + " must be a mapping");
    for (const auto& entry : map) {
        const std::string name = scalar(entry.first, "a key of " + what);
        // emplace refuses a name that is already present, and this is reported as a duplicate at
        // the second key's line.
        if (!into.emplace(name, read(entry.second, what + " '" + name + "'")).second) {
            fail(entry.first, what + " has '" + name + "' twice");
        }
    }
}

NodeDefinition parseDefinition(const YAML::Node& root) {
    if (!root.IsMap()) fail(root, "a node definition must be a mapping");
    NodeDefinition definition;
    for (const auto& entry : root) {
        const std::string key = scalar(entry.first, "a key");
        const YAML::Node& value = entry.second;
        if (key == "type") {
            definition.type = scalar(value, "type");
        } else if (key == "description") {
            definition.nodeSpec.description = scalar(value, "description");
        } else if (key == "source") {
            definition.nodeSpec.source = valueText::parseBool(scalar(value, "source"));
        } else if (key == "inputs") {
            readMap(value, "inputs", definition.nodeSpec.inputs, portMeta);
        } else if (key == "outputs") {
            readMap(value, "outputs", definition.nodeSpec.outputs, portMeta);
        } else if (key == "options") {
            readMap(value, "options", definition.nodeSpec.options, optionMeta);
        } else {
            fail(entry.first, "unknown key '" + key + "' (type, description, source, inputs, outputs, options)");
        }
    }
    // Every key is optional except type, which is checked after the whole mapping is read.
    if (definition.type.empty()) fail(root, "no type");
    return definition;
}

std::vector<fs::path> filesEndingIn(const std::string& folder, const std::string& extension) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing folder yields no files and no warning; only an error while listing is logged.
    if (!fs::is_directory(folder, ec)) return files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == extension && entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    if (ec) KVO_LOG_WARNING(kLogger, "DynamicNodeFactory: cannot list " << folder << ": " << ec.message());
    // Sorted so that files load in the same order on every run, whatever order the directory lists
    // them in.
    std::sort(files.begin(), files.end());
    return files;
}

template <class Describe>
void describeFiles(const std::vector<std::string>& folders, const std::string& extension, Describe describe) {
    for (const std::string& folder : folders) {
        for (const fs::path& file : filesEndingIn(folder, extension)) {
            // A bad file is logged and skipped, and the rest of its folder and any later folders
            // still load.
            try {
                describe(file);
            } catch (const std::exception& e) {
                KVO_LOG_WARNING(kLogger, "DynamicNodeFactory: skipped " << file.string() << ": " << e.what());
            }
        }
    }
}

}  // namespace

NodeDefinition readNodeDefinition(const std::string& path) {
    try {
        return parseDefinition(YAML::LoadFile(path));
    } catch (const Exception& e) {
        throw Exception("node definition '" + path + "': " + e.what());
    } catch (const YAML::Exception& e) {
        throw Exception("node definition '" + path + "': " + e.what());
    }
}

DynamicNodeFactory::DynamicNodeFactory(const std::map<NodeLanguage, std::vector<std::string>>& searchPaths) {
    NodeRegistry& registry = NodeRegistry::instance();
    // A language with no configured folders yields an empty list.
    const auto folders = [&](NodeLanguage language) {
        const auto it = searchPaths.find(language);
        return it == searchPaths.end() ? std::vector<std::string>{} : it->second;
    };
    // Compiled libraries load first. NodeRegistry::describe prefers a type with a factory over a
    // bare description of the same type.
    for (const std::string& folder : folders(NodeLanguage::Compiled)) loadNodeLibraries(folder);
    describeFiles(folders(NodeLanguage::Declarative), ".node", [&](const fs::path& file) {
        NodeDefinition definition = readNodeDefinition(file.string());
        // registerDescription replaces any earlier description of the same type, so a file in a
        // later folder overrides one in an earlier folder.
        registry.registerDescription(definition.type, std::move(definition.nodeSpec));
    });
    describeFiles(folders(NodeLanguage::Definition), ".yaml", [&](const fs::path& file) {
        // A sub-pipeline file's type is its file name without the extension: "blur.yaml" registers
        // "blur".
        registry.registerDescription(file.stem().string(), describeSubpipeline(PipelineConfig::load(file.string())));
    });
}

}  // namespace kvo
