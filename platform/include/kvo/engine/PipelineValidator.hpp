// Checking a pipeline configuration against the node registry, for tools.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "kvo/engine/PipelineConfig.hpp"

namespace kvo {

// The kinds of finding; the numbers are stable (docs/flowplot.md, Findings).
enum class DiagnosticKind : int {
    NoNodes = 1,
    ExposedOutputUnproduced = 2,
    UnknownInputPort = 3,
    UnknownOption = 4,
    UnknownOutputPort = 5,
    UnusedOutputs = 6,
    UnusedDefaultParameter = 7,
    BadOptionValue = 8,
    ExposedInputUnread = 9,
    UnknownNodeType = 10,
    StreamWrittenTwice = 11,
    RequiredInputUnbound = 12,
    Cycle = 13,
    NoProducer = 14,
    MissingOption = 15,
    TypeMismatch = 16,
};

// One finding. The node is named, not referenced, so a finding stays safe
// to read after the configuration has changed; empty when the finding
// concerns the pipeline as a whole. The port is empty for node findings.
struct PipelineDiagnostic {
    int kind = 0;
    std::string node;
    std::string port;
    bool error = true;
    std::string message;
};

// True for the kinds that make a configuration invalid; the others are warnings.
bool isError(DiagnosticKind kind);

// Checks a configuration as NodeRegistry::describe() knows its types:
// ports, options, producers, types along streams, cycles and unused parts.
// Streams are named through PipelineConfig::boundStream, so applied
// parameters and exposed streams count. Holds a reference to the
// configuration, which must outlive it. One thread at a time.
class PipelineValidator {
public:
    explicit PipelineValidator(const PipelineConfig& config) : config_(config) {}

    // Runs every check; true when no finding is an error. Findings of an
    // earlier call are replaced. Never throws but std::bad_alloc.
    bool validate();
    // The findings of the last validate(), in node order, kinds in check order.
    const std::vector<PipelineDiagnostic>& getDiagnostics() const { return diagnostics_; }
    // One line per finding: "error", or "warning", the kind, where and what.
    void print(std::ostream& out) const;

private:
    void add(DiagnosticKind kind, const std::string& node, const std::string& port, const std::string& message);
    void checkNode(std::size_t index);
    void checkStreams();
    void checkCycles();

    const PipelineConfig& config_;
    std::vector<PipelineDiagnostic> diagnostics_;
};

}  // namespace kvo
