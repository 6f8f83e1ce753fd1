// Reading a process's resident memory from /proc/<pid>/status.
#include "bench/loadgen/processMemory.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace vexa::load {

std::optional<long> residentKiBOf(std::string_view statusText) {
    constexpr std::string_view kKey = "VmRSS:";
    std::size_t at = statusText.find(kKey);
    // Skips matches that are not at the start of a line, so only a line beginning with VmRSS: is
    // read.
    while (at != std::string_view::npos && at != 0 && statusText[at - 1] != '\n') {
        at = statusText.find(kKey, at + 1);
    }
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = statusText.substr(at + kKey.size());
    // std::min guards against npos when nothing but blanks follows the key.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    long kib = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    // "VmRSS:\t  1234 kB" gives 1234; a missing number or a unit other than " kB" gives nullopt.
    if (ec != std::errc() || std::string_view(end, rest.data() + rest.size()).substr(0, 3) != " kB")
        return std::nullopt;
    return kib;
}

std::optional<long> residentKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // nullopt when the file cannot be opened, as for a pid with no process.
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return residentKiBOf(text.str());
}

}  // namespace vexa::load
