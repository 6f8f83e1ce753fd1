// flowplot: draws a pipeline file as a dot graph, once or whenever it is saved.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <docopt/docopt.h>

#include "kvo/apptools/FileWatcher.hpp"
#include "kvo/log/log.hpp"
#include "tools/flowplot/WatchHandler.hpp"
#include "tools/flowplot/plotPipeline.hpp"
#include "tools/flowplot/usage.hpp"

namespace {

const char* const kLogger = "root";

// An empty docopt value gives an empty list; any other value is read as a string list.
std::vector<std::string> listOf(const docopt::value& value) {
    return value ? value.asStringList() : std::vector<std::string>{};
}

// The error line for an input path that cannot be plotted, or nothing.
std::optional<std::string> inputProblem(const std::string& input) {
    std::error_code ec;
    // The error_code overload reports failures in ec instead of throwing, and the directory and
    // missing cases are tested before ec so they get their own messages.
    const auto status = std::filesystem::status(input, ec);
    if (status.type() == std::filesystem::file_type::directory) return "Input file is actually a directory: " + input;
    if (status.type() == std::filesystem::file_type::not_found) return "No such file or directory: " + input;
    if (ec) return "Cannot read the status of the input file " + input + ": " + ec.message();
    return std::nullopt;
}

// The error line for an output that is the input file itself (the same file
// by device and inode, however the two paths are spelt), or nothing.
std::optional<std::string> outputProblem(const std::string& input, const std::string& output) {
    // "stdout" stands for standard output, not a file, so it is never compared with the input.
    if (output == "stdout") return std::nullopt;
    std::error_code ec;
    // With an error_code, equivalent returns false instead of throwing when the output does not
    // exist yet or the paths cannot be compared, so a new output file passes.
    if (!std::filesystem::equivalent(input, output, ec)) return std::nullopt;
    return "Output file is the input file: " + output;
}

[[noreturn]] void watchForever(const std::string& input, const std::function<void()>& plot) {
    const std::filesystem::path path(input);
    // A bare file name has no parent path, so the current folder is watched and the handler gets
    // only the file name.
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : "./";
    flowplot::WatchHandler handler(path.filename().string(), plot);
    kvo::FileWatcher watcher;
    watcher.addWatch(folder, &handler);
    // The first plot runs once the watch is in place, so the output exists before any change is
    // seen.
    plot();
    for (;;) {
        // Changes are polled every half second. An error from one update is logged and the loop
        // goes on, so the program runs until it is killed.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
        try {
            watcher.update();
        } catch (const std::exception& e) {
            kvo::log::emit(kLogger, kvo::log::error, std::string("Watching failed: ") + e.what());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // help=true makes docopt print kUsage for -h or --help and exit. kVersion is its version
        // text, and options_first=false lets options follow the pipeline path.
        const auto args = docopt::docopt(flowplot::kUsage, {argv + 1, argv + argc}, true, flowplot::kVersion, false);
        flowplot::PlotSettings settings;
        settings.input = args.at("<pipelineConfig>").asString();
        settings.output = args.at("--output").asString();
        auto problem = inputProblem(settings.input);
        // The output is compared with the input only after the input has passed its own check, and
        // either problem ends the program with exit code 1 before anything is plotted.
        if (!problem) problem = outputProblem(settings.input, settings.output);
        if (problem) {
            kvo::log::emit(kLogger, kvo::log::error, *problem);
            return 1;
        }
        settings.libraryPaths = listOf(args.at("-L"));
        settings.definitionPaths = listOf(args.at("-P"));
        settings.smart = args.at("-s").asBool();
        settings.watch = args.at("-w").asBool();
        settings.optimise = args.at("-O").asBool();
        settings.title = flowplot::plotTitle(settings.input);
        // Without -w, only Failed gives exit code 1. ParseFailed and Refused exit with 0.
        if (!settings.watch) return flowplot::plotPipeline(settings) == flowplot::PlotOutcome::Failed ? 1 : 0;
        // The lambda copies settings, so every later plot works from the same values.
        watchForever(settings.input, [settings] { flowplot::plotPipeline(settings); });
    } catch (const std::exception& e) {
        // Errors raised after docopt has read the arguments are logged with the tool's name and
        // give exit code 1, such as a value of the wrong kind or a filesystem error.
        kvo::log::emit(kLogger, kvo::log::error, std::string("flowplot: ") + e.what());
        return 1;
    }
}
