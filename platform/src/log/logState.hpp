// Shared state of the logging module (log.cpp and logConfigure.cpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "kvo/log/log.hpp"

namespace kvo::log::internal {

struct LevelPattern {
    std::regex pattern;
    spdlog::level::level_enum level;
};

struct Destinations {
    std::vector<spdlog::sink_ptr> sinks;
    std::vector<LevelPattern> levels;
    spdlog::level::level_enum flushLevel = spdlog::level::warn;
    bool async = false;
    // While async: the one destination of every logger, wrapping `sinks`.
    spdlog::sink_ptr queue;
};

// Lock order: `inUse`, then `mutex`.
struct State {
    // Shared by every line being written, exclusive while the destinations
    // or the filter change: replaced loggers then die on the changing thread,
    // never as the last copy held by a thread still writing.
    std::shared_mutex inUse;
    std::mutex mutex;
    Destinations destinations;
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::shared_ptr<const TextFilter> textFilter;
};

State& state();
Destinations defaultDestinations();
spdlog::level::level_enum toSpdlog(int level);
// Replaces the destinations; existing loggers are flushed and rebuilt lazily.
void install(Destinations destinations);
// Writes the queued lines of asynchronous destinations and makes them synchronous.
void drainQueue();

}  // namespace kvo::log::internal
