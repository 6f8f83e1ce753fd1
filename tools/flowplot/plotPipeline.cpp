// The plot routine: loader, registry, validation, optimisation and the grapher in order.
#include "tools/flowplot/plotPipeline.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/DynamicNodeFactory.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/PipelineValidator.hpp"
#include "kvo/engine/loadConfigFile.hpp"
#include "kvo/engine/optimisePipeline.hpp"
#include "kvo/log/ansi.hpp"
#include "kvo/log/log.hpp"
#include "tools/flowplot/PipelineGrapher.hpp"

namespace flowplot {

static const char* const kLogger = "root";

namespace {

// Every name maps to itself as a stream; options get a placeholder value.
// Applied one at a time: a placeholder an option type refuses (a number
// option) leaves that option to the file's default instead of failing the plot.
void applyPlaceholders(kvo::PipelineConfig& config) {
    std::map<std::string, std::string> values;
    for (const std::string& name : config.getDeclaredInputParameters()) values[name] = name;
    for (const std::string& name : config.getDeclaredOutputParameters()) values[name] = name;
    for (const std::string& name : config.getDeclaredOptionParameters()) values[name] = "Trains";
    for (const auto& entry : values) {
        try {
            config.applyParameters({entry});
        } catch (const kvo::Exception&) {
            // The option keeps its default; the validator checks that instead.
        }
    }
    for (const std::string& name : config.getDeclaredInputParameters()) config.exposeInputStream(name, 0);
    for (const std::string& name : config.getDeclaredOutputParameters()) config.exposeOutputStream(name, 0);
}

// Checks and reports; nothing when the plot must stop (-O refused).
std::optional<std::vector<kvo::PipelineDiagnostic>> check(kvo::PipelineConfig& config, const PlotSettings& settings) {
    kvo::NodeRegistry::instance().registerDependenciesOf(config);
    applyPlaceholders(config);
    kvo::PipelineValidator validator(config);
    const bool valid = validator.validate();
    std::vector<kvo::PipelineDiagnostic> findings = validator.getDiagnostics();
    if (settings.watch) {
        for (int i = 0; i < 10; ++i) std::cerr << std::string(30, '\n');
    }
    if (findings.empty()) {
        std::cerr << kvo::ansi::green << "\xE2\x9C\x94" << kvo::ansi::reset << "\n" << std::flush;
    } else {
        kvo::log::emit(kLogger, kvo::log::info, "Found " + std::to_string(findings.size()) + " pipeline problems:");
        validator.print(std::cerr);
    }
    if (settings.optimise) {
        if (!valid) {
            kvo::log::emit(kLogger, kvo::log::error,
                           "Pipeline cannot be plotted with optimisation because it contains errors");
            return std::nullopt;
        }
        config.normalize("");
        kvo::optimisePipeline(config);
    }
    return findings;
}

PlotOutcome draw(kvo::PipelineConfig& config, const PlotSettings& settings) {
    config.addSearchPaths(kvo::NodeLanguage::Compiled, settings.libraryPaths);
    config.addSearchPaths(kvo::NodeLanguage::Declarative, settings.definitionPaths);
    config.addSearchPaths(kvo::NodeLanguage::Definition, settings.definitionPaths);
    if (settings.smart) kvo::DynamicNodeFactory factory(config.getAllSearchPaths());

    std::ofstream file;
    if (settings.output != "stdout") {
        file.open(settings.output, std::ios::binary | std::ios::trunc);
        if (!file) throwException("cannot open the output file " + settings.output + ": " + std::strerror(errno));
    }
    std::ostream& out = settings.output == "stdout" ? std::cout : file;

    std::vector<kvo::PipelineDiagnostic> findings;
    if (settings.smart) {
        auto checked = check(config, settings);
        if (!checked) return PlotOutcome::Refused;
        findings = std::move(*checked);
    }
    PipelineGrapher grapher(config, settings.title, settings.smart, std::move(findings));
    grapher.writeHeader(out);
    grapher.writeNodes(out);
    grapher.writeEdges(out);
    grapher.writeFooter(out);
    // Flushed (a file closed) here, so a write that failed is reported by this plot.
    if (file.is_open()) {
        file.close();
    } else {
        out.flush();
    }
    if (!out) throwException("cannot write the output " + settings.output);
    return PlotOutcome::Drawn;
}

}  // namespace

std::string plotTitle(const std::string& inputPath) { return std::filesystem::path(inputPath).stem().string(); }

void throwException(const std::string& message) { throw kvo::Exception(message); }

PlotOutcome plotPipeline(const PlotSettings& settings) {
    kvo::PipelineConfig config;
    try {
        config = kvo::yaml::loadConfigFile(settings.input, true);
    } catch (const std::runtime_error& e) {
        kvo::log::emit(kLogger, kvo::log::warning, "Unrecoverable parse errors: giving up.");
        kvo::log::emit(kLogger, kvo::log::warning, e.what());
        return PlotOutcome::ParseFailed;
    }
    try {
        return draw(config, settings);
    } catch (const std::exception& e) {
        kvo::log::emit(kLogger, kvo::log::error, std::string("Plot failed: ") + e.what());
        if (settings.watch) {
            std::cout.flush();
            // A failed write to standard output is reported once; the next plot tries again.
            std::cout.clear();
        }
        return PlotOutcome::Failed;
    }
}

}  // namespace flowplot
