// Log lines of a fuzz run written to nowhere, formatted and filtered all the same.
#pragma once

namespace vexa::fuzz {

// Sends every log line to /dev/null and sets the level (kvo::log::Level), so
// the formatting and escaping of logged input still run. Aborts when the
// logger refuses the set-up. Call once, before other threads log.
void discardLogs(int level);

}  // namespace vexa::fuzz
