// The table of conversation kinds, and the quoting of received lines in problems.
#include "bench/loadgen/Exchange.hpp"

#include "bench/loadgen/exchangeKinds.hpp"

namespace vexa::load {

namespace {

// A kind's name and the factory that makes its conversation.
struct Kind {
    std::string_view name;
    std::unique_ptr<Exchange> (*make)();
};

// This order is the order in which kindNames lists the names.
constexpr Kind kKinds[] = {
    {"ping", makePingExchange},
    {"anchor", makeAnchorExchange},
    {"redis", makeRedisExchange},
};

constexpr std::size_t kQuotedBytes = 200;

}  // namespace

// Compares names exactly; a name not in the table gives nullptr.
std::unique_ptr<Exchange> makeExchange(std::string_view kind) {
    for (const Kind& k : kKinds) {
        if (k.name == kind) return k.make();
    }
    return nullptr;
}

std::string kindNames() {
    std::string names;
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        // Puts ", " between names and " or " before the last, so three names read "ping, anchor or
        // redis"; one name gets no separator.
        if (i > 0) names += i + 1 == std::size(kKinds) ? " or " : ", ";
        names += kKinds[i].name;
    }
    return names;
}

std::string quoteLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() <= kQuotedBytes) return "'" + std::string(line) + "'";
    // Cut at kQuotedBytes bytes, with "..." inside the quotes to show the cut.
    return "'" + std::string(line.substr(0, kQuotedBytes)) + "...'";
}

}  // namespace vexa::load
