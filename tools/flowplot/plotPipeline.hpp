// One plot of a pipeline file: load, check in smart mode, optimise on request, draw.
#pragma once

#include <string>
#include <vector>

namespace flowplot {

// What one plot works from, fixed for the life of the program.
struct PlotSettings {
    std::string input;
    // "stdout" for standard output, else a file truncated at each plot.
    std::string output = "stdout";
    // Folders of node libraries and plug-ins (kvo::NodeLanguage::Compiled).
    std::vector<std::string> libraryPaths;
    // Folders of node definitions and sub-pipeline files (Declarative and Definition).
    std::vector<std::string> definitionPaths;
    bool smart = false;
    bool watch = false;
    bool optimise = false;
    std::string title;
};

enum class PlotOutcome {
    Drawn,
    // The loader could not read the file; nothing was written.
    ParseFailed,
    // -O with an invalid pipeline; the output was opened and left empty.
    Refused,
    // The output could not be opened or written, or any other engine error;
    // logged, and the output may hold a partial graph.
    Failed,
};

// Runs one plot. Dot text goes to the output only; log lines, the check
// mark and the findings go to standard error. The output is flushed (a file
// closed) at the end, so a failed write makes the plot Failed. Never throws
// but std::bad_alloc. Main thread only.
PlotOutcome plotPipeline(const PlotSettings& settings);

// The title of a graph: the input path's file name without its directory and
// last extension; a name that only starts with a dot (".yaml") is kept whole.
std::string plotTitle(const std::string& inputPath);

// Raises kvo::Exception with `message`; a plot reports it as "Plot failed: "
// and the message. Never returns. Any thread.
[[noreturn]] void throwException(const std::string& message);

}  // namespace flowplot
