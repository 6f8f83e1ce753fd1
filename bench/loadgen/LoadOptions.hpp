// The load generator's command line: its usage text and its strict reader.
#pragma once

#include <map>
#include <string>

#include <docopt/docopt.h>

namespace vexa::load {

// The help text; docopt builds the options from it.
extern const char* const kUsage;

struct LoadOptions {
    std::string host;
    int port = 0;
    std::string kind;
    int connections = 1;
    double seconds = 10;
    int idle = 0;
    double interval = 0;  // the whole run unless given
    int threads = 1;
    int serverPid = 0;  // 0: the server's memory is not read
};

// The options docopt found, checked. `cores` is the thread count used when
// none is given (capped at the connection count). Throws
// std::invalid_argument naming the option and the refused text. Any thread.
LoadOptions readLoadOptions(const std::map<std::string, docopt::value>& args, unsigned cores);

}  // namespace vexa::load
