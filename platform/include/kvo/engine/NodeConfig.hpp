// One configured node: type, port bindings and option texts.
#pragma once

#include <map>
#include <string>

namespace kvo {

// One node of a pipeline configuration: its type and how its ports and
// options are bound. Bindings and options are texts; a text "${name}" is a
// parameter, resolved when the pipeline is built.
class NodeConfig {
public:
    NodeConfig() = default;
    NodeConfig(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}

    const std::string& getName() const { return name_; }
    const std::string& getType() const { return type_; }
    // Port name -> stream name, ordered by port name.
    const std::map<std::string, std::string>& getInputs() const { return inputs_; }
    // Port name -> stream name; the stream "-" discards the port's values.
    const std::map<std::string, std::string>& getOutputs() const { return outputs_; }
    const std::map<std::string, std::string>& getOptions() const { return options_; }

    void setName(std::string name) { name_ = std::move(name); }
    // Each replaces an earlier binding of the same port or option.
    void connectInput(const std::string& port, const std::string& stream) { inputs_[port] = stream; }
    void connectOutput(const std::string& port, const std::string& stream) { outputs_[port] = stream; }
    void setOption(const std::string& option, const std::string& value) { options_[option] = value; }

private:
    std::string name_;
    std::string type_;
    std::map<std::string, std::string> inputs_;
    std::map<std::string, std::string> outputs_;
    std::map<std::string, std::string> options_;
};

}  // namespace kvo
