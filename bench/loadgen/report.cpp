// Writing a load run's result for people and for scripts.
#include "bench/loadgen/report.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace vexa::load {

namespace {

// Rounds to `decimals` places with printf's %.*f: fixed(3501.23, 1) is "3501.2".
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// An unread size becomes JSON null, so the key is still present.
nlohmann::json orNull(const std::optional<long>& value) { return value ? nlohmann::json(*value) : nullptr; }

}  // namespace

std::string humanLine(const LoadOptions& options, const LoadReport& report) {
    return "vexaLoad " + options.kind + ": " + std::to_string(options.connections) + " connections (+" +
           std::to_string(options.idle) + " idle), " + fixed(options.seconds, 1) + " s, " +
           std::to_string(report.threads) + " threads: " + std::to_string(report.roundTrips) + " round trips, " +
           fixed(report.rate, 1) + "/s, " + std::to_string(report.errors) + " errors";
}

std::string jsonLine(const LoadOptions& options, const LoadReport& report) {
    // nlohmann::json keeps object keys sorted, so the dumped line lists them alphabetically, not
    // in this order.
    nlohmann::json line = {
        {"kind", options.kind},          {"connections", options.connections},
        {"idle", options.idle},          {"seconds", options.seconds},
        {"threads", report.threads},     {"roundTrips", report.roundTrips},
        {"rate", report.rate},           {"errors", report.errors},
        {"interval", options.interval},  {"intervals", report.intervalRates},
        {"clientCpu", report.clientCpu},
    };
    // The memory keys appear only when --server-pid was given; serverPid 0 means it was not.
    if (options.serverPid > 0) {
        line["rssBeforeIdleKiB"] = orNull(report.rssBeforeIdleKiB);
        line["rssAfterIdleKiB"] = orNull(report.rssAfterIdleKiB);
    }
    // dump() with no indent writes the object on a single line.
    return line.dump();
}

}  // namespace vexa::load
