// Configuring log destinations and levels from YAML.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <yaml-cpp/yaml.h>

#include "kvo/core/Exception.hpp"
#include "kvo/log/log.hpp"
#include "log/logState.hpp"

namespace kvo::log {

namespace {

// An unknown level name means info, as it does for setLevel's callers.
spdlog::level::level_enum levelNamed(const std::string& name) {
    // When toLevel rejects the name it returns false without assigning, so the level stays at
    // info.
    int level = info;
    toLevel(name, level);
    return internal::toSpdlog(level);
}

spdlog::sink_ptr makeSink(const YAML::Node& node) {
    // A missing type reads as empty, which falls through to the unknown-type error below.
    const std::string type = node["type"].as<std::string>("");
    spdlog::sink_ptr sink;
    if (type == "file") {
        const std::string path = node["path"].as<std::string>("");
        if (path.empty()) throw Exception("logging: file sink without path");
        const YAML::Node limits = node["limits"];
        if (limits) {
            // When limits are given the file rotates: size defaults to 10000000 bytes and count to
            // 3 files, each used when its own key is absent.
            sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                path, limits["size"].as<std::size_t>(10000000), limits["count"].as<std::size_t>(3));
        } else {
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
        }
    } else if (type == "stderr") {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
        throw Exception("logging: unknown sink type '" + type + "'");
    }
    // A sink's own level filters on top of each logger's level; without one the sink keeps
    // spdlog's default.
    if (node["level"]) sink->set_level(levelNamed(node["level"].as<std::string>()));
    return sink;
}

}  // namespace

void configure(std::istream& yaml) {
    internal::Destinations d;
    try {
        const YAML::Node root = YAML::Load(yaml);
        d.async = root["async"].as<int>(0) != 0;
        if (root["flush"]) d.flushLevel = levelNamed(root["flush"].as<std::string>());
        for (const auto& sinkNode : root["sinks"]) d.sinks.push_back(makeSink(sinkNode));
        for (const auto& entry : root["levels"]) {
            const auto level = levelNamed(entry.first.as<std::string>());
            for (const auto& pattern : entry.second) {
                // Each level name's patterns are kept in document order, and a logger takes the
                // first one that matches its whole name.
                d.levels.push_back({std::regex(pattern.as<std::string>()), level});
            }
        }
    } catch (const Exception&) {
        // Own exceptions pass unchanged, while YAML parse or conversion errors and bad regexes are
        // rethrown with a logging prefix.
        throw;
    } catch (const std::exception& e) {
        throw Exception(std::string("logging: cannot apply configuration: ") + e.what());
    }
    // With no sinks listed, lines go to stderr, and the levels, flush level and async setting read
    // above still apply.
    if (d.sinks.empty()) d.sinks = internal::defaultDestinations().sinks;
    // Installed only after the whole document has been read, so a failing configuration leaves the
    // current destinations in place.
    internal::install(std::move(d));
}

}  // namespace kvo::log
