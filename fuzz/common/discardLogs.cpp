// Log lines of a fuzz run written to nowhere, formatted and filtered all the same.
#include "fuzz/common/discardLogs.h"

#include <sstream>

#include "fuzz/common/fuzzTarget.h"
#include "kvo/core/Exception.hpp"
#include "kvo/log/log.hpp"

namespace vexa::fuzz {

void discardLogs(int level) {
    std::istringstream yaml("sinks:\n  - type: file\n    path: /dev/null\n");
    try {
        kvo::log::configure(yaml);
    } catch (const kvo::Exception& e) {
        failProperty(std::string("cannot discard the log: ") + e.what());
    }
    kvo::log::setLevel(level);
}

}  // namespace vexa::fuzz
