/*
 * Counts held-back lines per name, starting a holding window at the first line held while nothing
 * is held. takeDue hands the counts over once sumEvery_ has passed since that start, and takeAll
 * hands them over at any time. Both empty the counts, so the next hold opens a new window.
 */
#include "kvo/log/lineBudget.hpp"

#include <algorithm>
#include <numeric>

namespace kvo::log {

std::uint64_t HeldSum::total() const {
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
}

void LineBudget::hold(std::string_view name, Clock::time_point now, std::uint64_t lines) {
    // Later holds keep the start, so a sum's span runs from its oldest held line.
    if (held_.empty()) holdingSince_ = now;
    auto found = held_.find(name);
    if (found == held_.end()) found = held_.emplace(std::string(name), 0).first;
    found->second += lines;
}

std::optional<HeldSum> LineBudget::takeDue(Clock::time_point now) {
    if (held_.empty() || now - holdingSince_ < sumEvery_) return std::nullopt;
    return takeAll(now);
}

std::optional<HeldSum> LineBudget::takeAll(Clock::time_point now) {
    if (held_.empty()) return std::nullopt;
    HeldSum sum{{held_.begin(), held_.end()}, now - holdingSince_};
    held_.clear();
    // The largest first; equal counts by name, so a sum reads the same every time.
    std::stable_sort(sum.counts.begin(), sum.counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return sum;
}

}  // namespace kvo::log
