// Typed option readers and the port values of one pass.
#include "kvo/engine/Node.hpp"

#include <algorithm>

#include "kvo/engine/ValueText.hpp"

namespace kvo {

// Options are stored as text. A missing option throws, naming the node, instead of falling back to
// a default.
const std::string& NodeOptions::getText(const std::string& option) const {
    const auto it = values_.find(option);
    if (it == values_.end()) throw Exception("node '" + nodeName_ + "': option '" + option + "' is not set");
    return it->second;
}

template <class Parse>
auto NodeOptions::read(const std::string& option, Parse parse) const {
    const std::string& text = getText(option);
    try {
        return parse(text);
    } catch (const Exception& e) {
        throw Exception("node '" + nodeName_ + "': option '" + option + "': " + e.what());
    }
}

std::int32_t NodeOptions::getInt(const std::string& option) const {
    // Each typed getter parses the stored text again on every call, through valueText.
    return read(option, [](const std::string& t) { return valueText::parseInt(t); });
}

float NodeOptions::getFloat(const std::string& option) const {
    return read(option, [](const std::string& t) { return valueText::parseFloat(t); });
}

bool NodeOptions::getBool(const std::string& option) const {
    return read(option, [](const std::string& t) { return valueText::parseBool(t); });
}

std::vector<std::string> NodeOptions::getTextList(const std::string& option) const {
    return read(option, [](const std::string& t) { return valueText::parseList(t); });
}

std::vector<std::int32_t> NodeOptions::getIntList(const std::string& option) const {
    return read(option, [](const std::string& t) { return valueText::parseIntList(t); });
}

std::vector<float> NodeOptions::getFloatList(const std::string& option) const {
    return read(option, [](const std::string& t) { return valueText::parseFloatList(t); });
}

std::vector<bool> NodeOptions::getBoolList(const std::string& option) const {
    return read(option, [](const std::string& t) { return valueText::parseBoolList(t); });
}

// values_ runs parallel to ports_, with one slot per port in the same order; every slot is empty
// until it is set.
NodePorts::NodePorts(std::vector<std::string> ports) : ports_(std::move(ports)), values_(ports_.size()) {}

// A linear search over the port names; an unknown name throws instead of yielding an index.
std::size_t NodePorts::indexOf(std::string_view port) const {
    const auto it = std::find(ports_.begin(), ports_.end(), port);
    if (it == ports_.end()) throw Exception("no port '" + std::string(port) + "'");
    return static_cast<std::size_t>(it - ports_.begin());
}

// False for a known port with no value, but throws for a name that is not a port.
bool NodePorts::has(std::string_view port) const { return values_[indexOf(port)] != nullptr; }

// Unlike has, an empty slot is an error here.
const VariantPtr& NodePorts::getRaw(std::string_view port) const {
    const VariantPtr& value = values_[indexOf(port)];
    if (!value) throw Exception("port '" + std::string(port) + "' holds no value");
    return value;
}

// Setting nullptr empties the slot, so has then returns false.
void NodePorts::setRaw(std::string_view port, VariantPtr value) { values_[indexOf(port)] = std::move(value); }

// Empties every slot but keeps the port list, ready for the next pass.
void NodePorts::clear() { std::fill(values_.begin(), values_.end(), nullptr); }

}  // namespace kvo
