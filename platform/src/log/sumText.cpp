#include "kvo/log/sumText.hpp"

#include <algorithm>
#include <functional>

namespace kvo::log {

namespace {

// Whole seconds, rounded up: a sum never claims to cover no time.
std::string lastSeconds(std::chrono::steady_clock::duration span) {
    const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(span).count());
    return " in the last " + std::to_string(seconds) + " s";
}

// "N more <label>" for each listed name, then what the rest add up to.
std::string countsText(const HeldSum& sum, const std::function<std::string(const std::string&)>& label,
                       const char* others) {
    std::string text;
    const std::size_t listed = std::min(sum.counts.size(), kSumListed);
    for (std::size_t i = 0; i < listed; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(sum.counts[i].second) + " more " + label(sum.counts[i].first);
    }
    if (listed < sum.counts.size()) {
        std::uint64_t rest = 0;
        for (std::size_t i = listed; i < sum.counts.size(); ++i) rest += sum.counts[i].second;
        text +=
            ", " + std::to_string(rest) + " more " + others + " (" + std::to_string(sum.counts.size() - listed) + ")";
    }
    return text;
}

}  // namespace

std::string siteSumText(std::string_view start, std::uint64_t count, std::chrono::steady_clock::duration span) {
    return std::string(start) + "  ... and " + std::to_string(count) + " more like this" + lastSeconds(span);
}

std::string clientSumText(std::string_view client, const HeldSum& sum) {
    return "log budget: client " + std::string(client) + ": " +
           countsText(
               sum, [](const std::string& site) { return "at " + site; }, "at other sites") +
           lastSeconds(sum.span);
}

std::string ceilingSumText(const HeldSum& sum) {
    return "log ceiling: " +
           countsText(
               sum,
               [](const std::string& client) {
                   return client.empty() ? std::string("from server") : "from client " + client;
               },
               "from other clients") +
           lastSeconds(sum.span);
}

}  // namespace kvo::log
