/*
 * Turns the counts the budgets held back into the text of sum lines. There is one kind for a site,
 * one per client naming its sites, one per host naming its clients, and one for the ceiling, which
 * regroups client counts by host. countsText lists at most kSumListed names in the order HeldSum
 * gives them, largest first, and folds the rest into one count. lastSeconds ends each line with
 * the span the counts cover.
 */
#include "kvo/log/sumText.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "kvo/log/charge.hpp"

namespace kvo::log {

namespace {

// Whole seconds, rounded up: a sum never claims to cover no time.
std::string lastSeconds(std::chrono::steady_clock::duration span) {
    // Rounding up: a span of 1.2 s reads 2 s, and a span of zero still reads 1 s.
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
    // For example, were kSumListed 3, five counts would give three named ones, then ", N more
    // <others> (2)" with N the sum of the last two.
    if (listed < sum.counts.size()) {
        std::uint64_t rest = 0;
        for (std::size_t i = listed; i < sum.counts.size(); ++i) rest += sum.counts[i].second;
        text +=
            ", " + std::to_string(rest) + " more " + others + " (" + std::to_string(sum.counts.size() - listed) + ")";
    }
    return text;
}

// A client's name without the host it belongs to.
std::string_view withoutHost(std::string_view client) {
    // The host is the trailing part of a client. When it is the whole name, the client is kept as
    // is; otherwise the host and the kChargeHostJoin before it are cut off.
    const std::string_view host = chargeHost(client);
    if (host.size() == client.size()) return client;
    return client.substr(0, client.size() - host.size() - kChargeHostJoin.size());
}

// The clients a ceiling's sum names for each host.
constexpr std::size_t kClientsPerHost = 2;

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

std::string hostSumText(std::string_view host, const HeldSum& sum) {
    return "log budget: host " + std::string(host) + ": " +
           countsText(
               sum, [](const std::string& client) { return "from " + std::string(withoutHost(client)); },
               "from other keys") +
           lastSeconds(sum.span);
}

std::string ceilingSumText(const HeldSum& sum) {
    // The counts come largest first, so each host's list is too.
    std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>, std::less<>> byHost;
    for (const auto& [client, count] : sum.counts) byHost[std::string(chargeHost(client))].emplace_back(client, count);
    HeldSum hosts{{}, sum.span};
    std::map<std::string, std::string, std::less<>> detail;
    for (const auto& [host, clients] : byHost) {
        std::uint64_t total = 0;
        for (const auto& entry : clients) total += entry.second;
        hosts.counts.emplace_back(host, total);
        // A host whose only client is the host itself gets no parenthesis, since it would just
        // repeat the total.
        const bool hostsOwn = clients.size() == 1 && clients.front().first == host;
        if (hostsOwn) continue;
        std::string text;
        // For example, clients with counts 5, 3 and 1 on one host read "(5 a, 3 b, and 1 more
        // clients)".
        const std::size_t named = std::min(clients.size(), kClientsPerHost);
        for (std::size_t i = 0; i < named; ++i)
            text +=
                (i ? ", " : "") + std::to_string(clients[i].second) + " " + std::string(withoutHost(clients[i].first));
        if (named < clients.size()) text += ", and " + std::to_string(clients.size() - named) + " more clients";
        detail[host] = " (" + text + ")";
    }
    // byHost iterates in host-name order, so the stable sort leaves equal totals sorted by name.
    std::stable_sort(hosts.counts.begin(), hosts.counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return "log ceiling: " +
           countsText(
               hosts,
               [&detail](const std::string& host) {
                   const auto found = detail.find(host);
                   // An empty host reads "from server".
                   return (host.empty() ? std::string("from server") : "from " + host) +
                          (found == detail.end() ? std::string() : found->second);
               },
               "from other hosts") +
           lastSeconds(sum.span);
}

}  // namespace kvo::log
