// vexaSchemaBench: time per message of the hub's schema check on a parsed value.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/ValueText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/JSONSchemaValidator.h"
#include "server/messaging/jsonText.h"

namespace {

// Printed on a wrong argument count; that exit, like a bad message name or count, returns 2.
const char* const kUsage = R"(Usage: vexaSchemaBench <config-folder> [<message> [<calls>]]

Loads <config-folder>/jsonSchema.txt and prints, per message, the best of
several rounds of ValidateValue in nanoseconds per call, and its ratio to the
anchor: writing the same value as compact text, which the schema does not
touch. With <message> (ping, cancel, connect, starting, complete, frame), only
that message is checked, <calls> times (default 2000000), for a profiler.
)";

struct Message {
    const char* name;
    const char* json;
};

// The hub's most frequent lines and replies, and one without an inner "oneOf".
const Message kMessages[] = {
    {"ping", R"({"msgtype":"request","requestid":7,"request":{"requesttype":"ping",
        "clientkey":"0123456789abcdef0123456789abcdef"}})"},
    {"cancel", R"({"msgtype":"request","requestid":8,"request":{"requesttype":"cancel",
        "clientkey":"0123456789abcdef0123456789abcdef","params":{"requestid":-1}}})"},
    {"connect", R"({"msgtype":"client","requestid":1,"client":{"requesttype":"connect"}})"},
    {"starting", R"({"msgtype":"progress","requestid":1,"progress":{"status":"starting"}})"},
    {"complete", R"({"msgtype":"progress","requestid":1,"progress":{"status":"complete"}})"},
    {"frame", R"({"msgtype":"frame","requestid":12,"frame":{"timestamp":33333,
        "objects":[{"objectid":"0123456789abcdef","box":"[10.000000,20.500000,30.000000,40.250000]"}]}})"},
};

constexpr int kRounds = 15;
// Each measurement runs 15 rounds of 20000 calls, 300000 calls in all.
constexpr int kCallsPerRound = 20000;

// Takes the fastest round's time divided by its call count, so rounds slowed by interruptions or
// cache misses drop out.
template <class Call>
double bestNanosPerCall(Call call) {
    // Any measured round is below this start value, so the first round always sets best.
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCallsPerRound; ++i) call();
        const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count() / kCallsPerRound);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << kUsage;
        return 2;
    }
    kvo::log::setLevel(kvo::log::error);
    // The config folder goes into the environment before the configuration is created, so whatever
    // reads VEXA_SERVER_ROOT sees the folder from the command line.
    setenv("VEXA_SERVER_ROOT", argv[1], 1);
    VexaConfig::Create(std::string(argv[1]) + "/vexaServerConfig.cfg");
    JSONSchemaValidator validator;
    // Exits 1 when the schema cannot be loaded; nothing is timed then.
    if (!validator.Init()) {
        std::cerr << "vexaSchemaBench: " << argv[1] << "/jsonSchema.txt did not load\n";
        return 1;
    }
    std::vector<std::pair<const char*, nlohmann::json>> values;
    // Every message is parsed once here, so the timings below cover only the check or the anchor,
    // never parsing.
    for (const Message& m : kMessages) values.emplace_back(m.name, nlohmann::json::parse(m.json));

    // Profiler mode: one message, a fixed number of calls, no timing or output on success.
    if (argc >= 3) {
        const std::string only = argv[2];
        const auto found = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == only; });
        if (found == values.end()) {
            std::cerr << "vexaSchemaBench: no message named '" << only << "'\n";
            return 2;
        }
        int calls = 2'000'000;
        try {
            // A <calls> that parseInt refuses exits 2; without it the count stays 2000000.
            if (argc == 4) calls = kvo::valueText::parseInt(argv[3]);
        } catch (const kvo::Exception& e) {
            std::cerr << "vexaSchemaBench: <calls>: " << e.what() << "\n";
            return 2;
        }
        for (int i = 0; i < calls; ++i)
            if (!validator.ValidateValue(found->second)) return 1;
        return 0;
    }

    std::cout << std::left << std::setw(10) << "message" << std::right << std::setw(12) << "check ns" << std::setw(12)
              << "anchor ns" << std::setw(8) << "ratio"
              << "\n";
    // Becomes 1 when any message is refused, while the remaining messages are still measured.
    int status = 0;
    for (const auto& [name, parsed] : values) {
        // clang 14 cannot capture a structured binding in a lambda.
        const auto& value = parsed;
        // A refused message is reported and skipped, since timing a failing check would not
        // measure the accepted path.
        if (!validator.ValidateValue(value)) {
            std::cout << std::left << std::setw(10) << name << "  refused\n";
            status = 1;
            continue;
        }
        std::size_t sink = 0;
        const double anchor = bestNanosPerCall([&] { sink += compactJson(value).size(); });
        const double check = bestNanosPerCall([&] { sink += validator.ValidateValue(value) ? 1 : 0; });
        // Using sink in the result stops the compiler from dropping the timed loops' work.
        if (sink == 0) return 1;  // keeps the anchor's work from being dropped
        // Ratio is check over anchor: 300 ns against an anchor of 150 ns prints 2.00.
        std::cout << std::left << std::setw(10) << name << std::right << std::fixed << std::setprecision(0)
                  << std::setw(12) << check << std::setw(12) << anchor << std::setprecision(2) << std::setw(8)
                  << check / anchor << "\n";
    }
    return status;
}
