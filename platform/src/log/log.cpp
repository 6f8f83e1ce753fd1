// Loggers built on demand, levels, and writing log lines.
#include "kvo/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>

#include "log/QueuedSink.hpp"
#include "log/logSites.hpp"
#include "log/logState.hpp"

namespace kvo::log {

namespace internal {

State& state() {
    static State* instance = new State{};  // never destroyed: threads may log during exit
    return *instance;
}

Destinations defaultDestinations() {
    Destinations d;
    d.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return d;
}

spdlog::level::level_enum toSpdlog(int level) {
    switch (level) {
        case detail: return spdlog::level::debug;
        case info: return spdlog::level::info;
        case warning: return spdlog::level::warn;
        default: return spdlog::level::err;
    }
}

namespace {

// Lines queued for the writer thread; a full queue blocks the writing thread
// instead of dropping the line.
constexpr std::size_t kAsyncQueueLines = 8192;

}  // namespace

// Writes what is queued and turns the destinations synchronous, so lines
// logged afterwards (during exit) are not lost either.
void drainQueue() {
    State& s = state();
    std::unique_lock writers(s.inUse);
    std::lock_guard lock(s.mutex);
    if (!s.destinations.async) return;
    s.loggers.clear();
    s.destinations.async = false;
    s.destinations.queue.reset();  // the last copy: writes what is queued, then stops
}

void install(Destinations destinations) {
    if (destinations.async) {
        destinations.queue = std::make_shared<QueuedSink>(destinations.sinks, kAsyncQueueLines);
        static const bool drainRegistered = std::atexit(drainQueue) == 0;
        (void)drainRegistered;
    }
    State& s = state();
    std::unique_lock writers(s.inUse);
    std::lock_guard lock(s.mutex);
    for (auto& [name, logger] : s.loggers) logger->flush();
    s.loggers.clear();
    s.destinations = std::move(destinations);
}

static const std::shared_ptr<spdlog::logger>& loggerFor(State& s, const std::string& name) {
    auto found = s.loggers.find(name);
    if (found != s.loggers.end()) return found->second;
    if (s.destinations.sinks.empty()) s.destinations = defaultDestinations();

    const auto& sinks = s.destinations.sinks;
    auto logger = s.destinations.queue ? std::make_shared<spdlog::logger>(name, s.destinations.queue)
                                       : std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] [%t] %v");
    logger->set_level(spdlog::level::trace);
    for (const auto& entry : s.destinations.levels) {
        if (std::regex_match(name, entry.pattern)) {
            logger->set_level(entry.level);
            break;
        }
    }
    logger->flush_on(s.destinations.flushLevel);
    return s.loggers.emplace(name, std::move(logger)).first->second;
}

}  // namespace internal

namespace {
std::atomic<int> currentLevel{info};
}

bool toLevel(const std::string& name, int& level) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "detail" || lower == "debug" || lower == "trace")
        level = detail;
    else if (lower == "info")
        level = info;
    else if (lower == "warning" || lower == "warn")
        level = warning;
    else if (lower == "error" || lower == "err" || lower == "critical")
        level = error;
    else
        return false;
    return true;
}

void setLevel(int level) { currentLevel.store(level, std::memory_order_relaxed); }

int getLevel() { return currentLevel.load(std::memory_order_relaxed); }

void reset() { internal::install(internal::defaultDestinations()); }

void drain() {
    internal::writeAllSums();
    internal::drainQueue();
}

void setTextFilter(TextFilter filter) {
    internal::State& s = internal::state();
    std::unique_lock writers(s.inUse);
    std::lock_guard lock(s.mutex);
    s.textFilter = filter ? std::make_shared<const TextFilter>(std::move(filter)) : nullptr;
}

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of the escaped form of one byte: control characters become \n, \r,
// \t or \xNN.
std::size_t escapedSize(unsigned char c) {
    if (c == '\n' || c == '\r' || c == '\t') return 2;
    return isControl(c) ? 4 : 1;
}

void appendEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (isControl(c)) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
    }
}

bool isContinuationByte(unsigned char c) { return (c & 0xc0) == 0x80; }

// Whether escapeControl would change `text`.
bool needsEscaping(std::string_view text, std::size_t maxBytes) {
    if (text.size() > maxBytes) return true;
    return std::any_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

}  // namespace

namespace {

// The escaped form of `text` while it fits in `maxBytes`; `kept` is how much
// of the text went in.
std::string escapedStart(std::string_view text, std::size_t maxBytes, std::size_t& kept) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes + 32));
    for (kept = 0; kept < text.size(); ++kept) {
        const auto c = static_cast<unsigned char>(text[kept]);
        if (out.size() + escapedSize(c) > maxBytes) break;
        appendEscaped(out, c);
    }
    return out;
}

// Room left for " ... [<n> bytes cut]", n of up to 20 digits.
constexpr std::size_t kCutMarkBytes = 37;

}  // namespace

std::string escapeControl(std::string_view text, std::size_t maxBytes) {
    std::size_t kept = 0;
    std::string out = escapedStart(text, maxBytes, kept);
    if (kept == text.size()) return out;
    out = escapedStart(text, maxBytes > kCutMarkBytes ? maxBytes - kCutMarkBytes : 0, kept);
    // Never end inside a UTF-8 character: the bytes of its start, copied one
    // for one, go too (at most three).
    const auto byteAt = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (int i = 0; i < 3 && kept > 0 && isContinuationByte(byteAt(kept)) && byteAt(kept - 1) >= 0x80; ++i) {
        --kept;
        out.pop_back();
    }
    out += " ... [" + std::to_string(text.size() - kept) + " bytes cut]";
    return out;
}

namespace {

// How a line's bytes are charged: to the budgets of its site (and client),
// to the ceiling alone, or not at all (a sum, charged as it was taken).
enum class Charge { site, ceiling, none };

void write(const std::string& logger, int level, std::string_view text, const Site* site, Charge charge) {
    internal::State& s = internal::state();
    // The loggers and the filter are replaced only under an exclusive hold,
    // so while this shared one lasts they can be used without copies.
    std::shared_lock writing(s.inUse);
    spdlog::logger* target = nullptr;
    const TextFilter* filter = nullptr;
    {
        std::lock_guard lock(s.mutex);
        target = internal::loggerFor(s, logger).get();
        filter = s.textFilter.get();
    }
    try {
        std::optional<std::string> filtered;
        if (filter) filtered = (*filter)(text);
        std::string_view line = filtered ? std::string_view(*filtered) : text;
        // What a site's sums repeat has been through the filter too.
        const std::string_view start = internal::sumStart(line);
        // Most lines need no escaping: they go out without another copy.
        std::string escaped;
        const std::size_t maxText = maxTextBytes(logger.size());
        if (needsEscaping(line, maxText)) line = escaped = escapeControl(line, maxText);
        if (charge != Charge::none)
            internal::charge(charge == Charge::site ? site : nullptr, logger, level, start, line.size());
        target->log(internal::toSpdlog(level), spdlog::string_view_t(line.data(), line.size()));
    } catch (...) {
        // A failing destination must never take the caller down.
    }
}

}  // namespace

void emit(const std::string& logger, int level, std::string_view text) {
    write(logger, level, text, nullptr, Charge::ceiling);
}

void emit(Site& site, const std::string& logger, int level, std::string_view text) {
    write(logger, level, text, &site, Charge::site);
}

namespace internal {

void writeSum(const std::string& logger, int level, std::string_view text) {
    write(logger, level, text, nullptr, Charge::none);
}

}  // namespace internal

}  // namespace kvo::log
