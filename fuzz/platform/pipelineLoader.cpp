// Fuzzes pipeline files: reading them, applying parameters, checking and building the graph.
#include <map>
#include <string>

#include "fuzz/common/discardLogs.h"
#include "fuzz/common/fuzzTarget.h"
#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/Pipeline.hpp"
#include "kvo/engine/PipelineConfig.hpp"
#include "kvo/engine/PipelineValidator.hpp"
#include "kvo/log/log.hpp"

namespace {

// Sub-pipelines a file may use as node types: one with every parameter role
// and an optional output, one that uses it twice and reads that output, and
// one that uses itself.
const struct {
    const char* name;
    const char* text;
} kSubpipelines[] = {
    {"FuzzFaces", R"(
parameters: { boxes: "-", gridSize: "4" }
nodes:
  - name: find
    type: FaceFinder
    inputs: { image: "${image}", path: "${path}" }
    outputs: { faces: faces, boxes: "${boxes}" }
  - name: describe
    type: FaceFeatures
    inputs: { faces: faces }
    outputs: { features: "${features}" }
    options: { gridSize: "${gridSize}" }
)"},
    {"FuzzTwice", R"(
parameters: { seen: "-" }
nodes:
  - name: a
    type: FuzzFaces
    inputs: { image: "${image}", path: "${path}" }
    outputs: { features: "${features}", boxes: "${seen}" }
  - name: b
    type: FuzzFaces
    inputs: { image: "${image}", path: "${seen}" }
    outputs: { features: other }
)"},
    {"FuzzSelf", R"(
nodes:
  - { name: again, type: FuzzSelf, inputs: { image: "${image}" } }
)"},
};

// The jobs apply a value to every parameter without a default and expose the
// streams they read and write; a plain name for each lets more files build.
void applyAndExpose(kvo::PipelineConfig& config) {
    std::map<std::string, std::string> values;
    for (const std::string& name : config.getDeclaredParameters()) {
        if (!config.getDefaultParameters().contains(name)) values.emplace(name, name);
    }
    config.applyParameters(values);
    for (const auto& [stream, info] : config.getAllStreamInfo()) {
        if (!info.producer) config.exposeInputStream(stream, 0);
        if (info.producer && info.consumers.empty()) config.exposeOutputStream(stream, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vexa::fuzz::discardLogs(kvo::log::warning);
    for (const auto& sub : kSubpipelines) {
        if (!kvo::NodeRegistry::instance().registerSubpipeline(sub.name,
                                                               kvo::PipelineConfig::parse(sub.text, sub.name))) {
            vexa::fuzz::failProperty(std::string("sub-pipeline ") + sub.name + " not registered");
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        kvo::PipelineConfig config = kvo::PipelineConfig::parse(text, "fuzz");
        applyAndExpose(config);
        kvo::PipelineValidator(config).validate();
        // Built, never started: node constructors only read their options.
        const kvo::Pipeline pipeline(config, false);
    } catch (const kvo::Exception&) {
        // Refusing a file is the reader's and the builder's documented answer.
    }
    return 0;
}
