// The resident memory of another process, as /proc shows it.
#pragma once

#include <optional>
#include <string_view>

namespace vexa::load {

// The VmRSS line of a /proc/<pid>/status text in KiB, or nullopt when it has
// none. Pure.
std::optional<long> residentKiBOf(std::string_view statusText);
// The resident memory of process `pid` in KiB, or nullopt when it cannot be
// read. Any thread.
std::optional<long> residentKiB(int pid);

}  // namespace vexa::load
