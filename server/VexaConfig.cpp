// The server configuration: loading vexaServerConfig.cfg, typed getters, configValue and the version text.
#include "server/VexaConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "kvo/core/environment.hpp"
#include "kvo/engine/ValueText.hpp"
#include "kvo/log/log.hpp"
#include "server/fileSystem.h"

static const char* const kLogger = "root";
static const std::string kConfigFileName = "vexaServerConfig.cfg";
static const std::string kSharePath = "/home/ShareConfig/" + kConfigFileName;
// The configuration is echoed line by line at start-up: each of those log
// sites writes this many lines in full, more than the key table holds.
static constexpr int kConfigLinesInFull = 128;

// Set by Create only, before any other thread runs; read without a lock after.
static std::unique_ptr<VexaConfig> gConfig;

namespace {

template <class Key, std::size_t N>
const Key* keyNamed(const Key* const (&keys)[N], const std::string& name) {
    const auto found =
        std::find_if(std::begin(keys), std::end(keys), [&](const Key* key) { return key->name == name; });
    return found != std::end(keys) ? *found : nullptr;
}

// White space as the classic locale's isspace sees it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// `text` without the white space around it, and without a '+' in front:
// from_chars takes '-' itself but not '+'.
std::string_view numberText(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return {};  // "+-5" is no number
    }
    return text;
}

// A decimal number that is the whole of `text` but for white space around
// it (the classic locale's, whatever the process's): "12abc", "1e3" and
// "2.5" are no integer; a value outside 32 bits gives nothing.
std::optional<int32_t> parseInt(const std::string& value) {
    const std::string_view text = numberText(value);
    int32_t result = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), result);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return result;
}

// As parseInt, a decimal float, exponent allowed: hex floats, "inf", "nan"
// and values beyond a float give nothing, since no float setting means
// anything with them.
std::optional<float> parseFloat(const std::string& value) {
    const std::string_view text = numberText(value);
    float result = 0.0f;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), result, std::chars_format::general);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !std::isfinite(result))
        return std::nullopt;
    return result;
}

std::string numberForLog(int32_t value) { return std::to_string(value); }
std::string numberForLog(float value) { return kvo::valueText::formatFloat(value); }

// Stores `number`, read from `value`, under `key` when it lies in the key's
// range; otherwise clamps it, or refuses it and leaves `map` as it was. Warns
// of all but a number in range.
template <class Key, class Number>
void storeNumber(StartupLines& loadLines, std::map<std::string, Number>& map, const Key& key,
                 std::optional<Number> number, const std::string& value) {
    const std::string name(key.name);
    if (!number) {
        VEXA_LOG_KEPT(loadLines, kLogger, kvo::log::warning, 0,
                      "VexaConfig.Load: IGNORED invalid number for key=" << name << " value=" << value);
        return;
    }
    const ConfigRange<Number>& range = key.range;
    if (*number >= range.least && *number <= range.most) {
        map[name] = *number;
        return;
    }
    const std::string rangeText = numberForLog(range.least) + ".." + numberForLog(range.most);
    if (range.outside == OutOfRange::refuse) {
        const auto earlier = map.find(name);
        const Number kept = earlier != map.end() ? earlier->second : key.defaultValue;
        VEXA_LOG_KEPT(loadLines, kLogger, kvo::log::warning, 0,
                      "VexaConfig.Load: IGNORED out-of-range number for key="
                          << name << " value=" << value << " range=" << rangeText << ", keeps " << numberForLog(kept));
        return;
    }
    map[name] = std::clamp(*number, range.least, range.most);
    VEXA_LOG_KEPT(loadLines, kLogger, kvo::log::warning, 0,
                  "VexaConfig.Load: CLAMPED out-of-range number for key="
                      << name << " value=" << value << " range=" << rangeText << ", takes " << numberForLog(map[name]));
}

// Cut at every ':'; a ':' ending the line adds no empty part, "::" does.
std::vector<std::string> splitParts(const std::string& line) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < line.size()) {
        size_t colon = line.find(':', start);
        if (colon == std::string::npos) {
            parts.push_back(line.substr(start));
            break;
        }
        parts.push_back(line.substr(start, colon - start));
        start = colon + 1;
    }
    return parts;
}

}  // namespace

void VexaConfig::Create(const std::string& configPath) {
    gConfig = std::make_unique<VexaConfig>();

    const std::string root = kvo::getenv("VEXA_SERVER_ROOT", kvo::get_install_dir());
    const std::string candidates[] = {
        kvo::resolve_relative_path(configPath, false),
        kSharePath,
        root + "/" + kConfigFileName,
    };
    for (size_t i = 0; i < std::size(candidates); ++i) {
        if (pathExists(candidates[i])) {
            VEXA_LOG_KEPT(gConfig->loadLines, kLogger, kvo::log::info, 0,
                          "Loading configuration from (" << (i + 1) << ") " << candidates[i]);
            gConfig->Load(candidates[i]);
            return;
        }
    }
    VEXA_LOG_KEPT(gConfig->loadLines, kLogger, kvo::log::info, 0,
                  "Configuration not found at " << configPath << ". Using all defaults");
}

VexaConfig* VexaConfig::GetConfig() {
    if (!gConfig) {
        KVO_LOG_ERROR(kLogger, "VexaConfig.GetConfig: VexaConfig::Create NEEDED");
        return nullptr;
    }
    return gConfig.get();
}

void VexaConfig::Load(const std::string& path) {
    std::ifstream in;
    std::error_code ec;
    // A directory opens as a stream on Linux but reads nothing: treat it as not found.
    if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        VEXA_LOG_KEPT(loadLines, kLogger, kvo::log::warning, 0, "Vexa config not found at " << path);
    }

    std::string line;
    while (std::getline(in, line)) {
        const bool endedByLineFeed = !in.eof();
        if (endedByLineFeed && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.starts_with("//")) continue;

        const std::vector<std::string> parts = splitParts(line);
        if (parts.size() != 2) {
            VEXA_LOG_KEPT(loadLines, kLogger, kvo::log::info, kConfigLinesInFull,
                          "VexaConfig.Load: found " << parts.size() << " components in oneLine=" << line);
            continue;
        }
        const std::string& key = parts[0];
        const std::string& value = parts[1];
        if (const IntConfigKey* intKey = keyNamed(configKeys::kIntKeys, key)) {
            storeNumber(loadLines, ints, *intKey, parseInt(value), value);
        } else if (const FloatConfigKey* floatKey = keyNamed(configKeys::kFloatKeys, key)) {
            storeNumber(loadLines, floats, *floatKey, parseFloat(value), value);
        } else {
            if (key != configKeys::kRegionLabelGroups.name) {
                VEXA_LOG_KEPT(loadLines, kLogger, kvo::log::warning, 0, "VexaConfig.Load: UNKNOWN config key=" << key);
            }
            strings[key] = value;
        }
    }

    for (const auto& [key, value] : ints) {
        VEXA_LOG_KEPT(loadLines, kLogger, kvo::log::info, kConfigLinesInFull,
                      "VexaConfig.Load: config ints: " << key << " : " << value);
    }
    for (const auto& [key, value] : floats) {
        VEXA_LOG_KEPT(loadLines, kLogger, kvo::log::info, kConfigLinesInFull,
                      "VexaConfig.Load: config floats: " << key << " : " << kvo::valueText::formatFloat(value));
    }
    for (const auto& [key, value] : strings) {
        VEXA_LOG_KEPT(loadLines, kLogger, kvo::log::info, kConfigLinesInFull,
                      "VexaConfig.Load: config strings: " << key << " : " << value);
    }
}

bool VexaConfig::GetInt(const std::string& key, int32_t& out, int32_t defaultValue) const {
    auto found = ints.find(key);
    out = found != ints.end() ? found->second : defaultValue;
    return true;
}

bool VexaConfig::GetFloat(const std::string& key, float& out, float defaultValue) const {
    auto found = floats.find(key);
    out = found != floats.end() ? found->second : defaultValue;
    return true;
}

bool VexaConfig::GetString(const std::string& key, std::string& out, const std::string& defaultValue) const {
    auto found = strings.find(key);
    out = found != strings.end() ? found->second : defaultValue;
    return true;
}

std::vector<std::string> VexaConfig::MissingKeys(std::span<const TextConfigKey* const> keys) const {
    std::vector<std::string> missing;
    for (const TextConfigKey* key : keys) {
        std::string name(key->name);
        if (!strings.contains(name)) missing.push_back(std::move(name));
    }
    return missing;
}

std::int32_t configValue(const IntConfigKey& key) {
    std::int32_t value = key.defaultValue;
    if (const VexaConfig* config = VexaConfig::GetConfig())
        config->GetInt(std::string(key.name), value, key.defaultValue);
    return value;
}

float configValue(const FloatConfigKey& key) {
    float value = key.defaultValue;
    if (const VexaConfig* config = VexaConfig::GetConfig()) {
        config->GetFloat(std::string(key.name), value, key.defaultValue);
    }
    return value;
}

std::string configValue(const TextConfigKey& key) {
    std::string value(key.defaultValue);
    if (const VexaConfig* config = VexaConfig::GetConfig()) {
        config->GetString(std::string(key.name), value, std::string(key.defaultValue));
    }
    return value;
}

std::string getVexaVersion() { return std::string("2") + "." + "2002" + "." + "22"; }
