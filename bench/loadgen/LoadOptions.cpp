// Reading the load generator's command line strictly.
#include "bench/loadgen/LoadOptions.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "bench/loadgen/Exchange.hpp"
#include "kvo/core/Exception.hpp"
#include "kvo/engine/ValueText.hpp"

namespace vexa::load {

// Docopt fills in the "[default: ...]" values, so --kind, --connections, --seconds and --idle
// always carry text, while --interval, --threads and --server-pid may be empty and are checked
// with given() before they are read.
const char* const kUsage = R"(Sends requests over many connections, one in flight on each, and counts round trips.

Usage:
  vexaLoad <host> <port> [--kind=<kind>] [--connections=<n>] [--seconds=<s>] [--idle=<n>]
           [--interval=<s>] [--threads=<n>] [--server-pid=<pid>]
  vexaLoad (-h | --help)

A round trip is one request and its whole answer: for "ping" a ping request
and its "starting" and "complete" replies (each connection first gets a client
key with "connect"); for "anchor" a request line and two lines back; for
"redis" an inline PING and +PONG. Every reply is checked; any wrong, missing or
late one counts as an error, and errors make the exit status 1.

Prints one line for people, then one JSON line: kind, connections, idle,
seconds, threads, roundTrips, rate, errors, interval, intervals (rates), clientCpu (cores busy),
and with --server-pid rssBeforeIdleKiB and rssAfterIdleKiB.

Options:
  --kind=<kind>         ping, anchor or redis [default: ping].
  --connections=<n>     Active connections [default: 1].
  --seconds=<s>         Length of the timed run [default: 10].
  --idle=<n>            Connections opened first and held open, silent, for the whole run [default: 0].
  --interval=<s>        Length of the intervals whose rates are listed; without it, the whole run.
  --threads=<n>         Client threads, each with its own loop; without it, one per core, at most one
                        per connection.
  --server-pid=<pid>    Read this process's resident memory before and after opening the idle connections.
  -h --help             Show this text.
)";

namespace {

// Upper bound for both --connections and --idle.
constexpr int kMaxConnections = 100000;
// A day in seconds, the longest --seconds or --interval accepted.
constexpr double kMaxSeconds = 24 * 3600;

// Every refusal reads as "<option>: '<text>' <why>", for example "--threads: 'x' is not an
// integer"; main prints it and exits with status 2.
[[noreturn]] void refuse(const std::string& option, const std::string& text, const std::string& why) {
    throw std::invalid_argument(option + ": '" + text + "' " + why);
}

using Args = std::map<std::string, docopt::value>;

// std::map::at throws std::out_of_range for a name docopt did not put in the map, so each name
// used here must appear in the usage text.
const docopt::value& at(const Args& args, const std::string& option) { return args.at(option); }

// The option's text read by the platform's strict reader `parse`, refused as `what` when it fails.
template <class Parse>
auto parsed(const Args& args, const std::string& option, Parse parse, const char* what) {
    const std::string text = at(args, option).asString();
    // Only a kvo::Exception from the reader becomes a refusal; anything else it throws passes
    // through unchanged.
    try {
        return parse(text);
    } catch (const kvo::Exception&) {
        refuse(option, text, what);
    }
}

// The range is checked after parsing: --port=70000 parses as 70000, exceeds 65535 and is refused
// as "<port>: '70000' is not in 1..65535".
int integer(const Args& args, const std::string& option, int low, int high) {
    const int value = parsed(args, option, kvo::valueText::parseInt, "is not an integer");
    if (value < low || value > high) {
        refuse(option, at(args, option).asString(), "is not in " + std::to_string(low) + ".." + std::to_string(high));
    }
    return value;
}

double seconds(const Args& args, const std::string& option) {
    const double value = parsed(args, option, kvo::valueText::parseFloat, "is not a number of seconds");
    // Written as !(value > 0) so that NaN, which fails every comparison, is refused along with 0
    // and negatives.
    if (!(value > 0) || value > kMaxSeconds)
        refuse(option, at(args, option).asString(), "is not above 0 and at most a day");
    return value;
}

// True when docopt gave the option a value; options without a default are empty when left out.
bool given(const Args& args, const std::string& option) { return static_cast<bool>(at(args, option)); }

}  // namespace

LoadOptions readLoadOptions(const Args& args, unsigned cores) {
    LoadOptions options;
    options.host = at(args, "<host>").asString();
    // Options are checked in this order, so the first bad one in this order is the one reported.
    options.port = integer(args, "<port>", 1, 65535);
    options.kind = at(args, "--kind").asString();
    // Building an exchange doubles as the check of the kind name: an unknown kind gets a null
    // pointer back.
    if (!makeExchange(options.kind)) refuse("--kind", options.kind, "is not " + kindNames());
    options.connections = integer(args, "--connections", 1, kMaxConnections);
    options.seconds = seconds(args, "--seconds");
    options.idle = integer(args, "--idle", 0, kMaxConnections);
    // Without --interval one interval spans the whole run; when given, it may not exceed
    // --seconds.
    options.interval = options.seconds;
    if (given(args, "--interval")) {
        options.interval = seconds(args, "--interval");
        if (options.interval > options.seconds)
            refuse("--interval", at(args, "--interval").asString(), "is longer than --seconds");
    }
    // Cores are clamped to 1..connections: 16 cores with 4 connections give 4 threads, and a core
    // count of 0 gives 1.
    options.threads = std::clamp(static_cast<int>(cores), 1, options.connections);
    if (given(args, "--threads")) options.threads = integer(args, "--threads", 1, options.connections);
    // serverPid stays 0 when not given, which the report reads as not reading the server's memory.
    if (given(args, "--server-pid"))
        options.serverPid = integer(args, "--server-pid", 1, std::numeric_limits<int>::max());
    return options;
}

}  // namespace vexa::load
