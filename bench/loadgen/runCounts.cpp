// Cutting the timed run into intervals and adding up what the threads counted.
#include "bench/loadgen/runCounts.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace vexa::load {

namespace {

constexpr std::size_t kKeptProblems = 10;
// 60 s cut into 1 s intervals is 60 intervals, not 61 for a rounding error.
constexpr double kSlack = 1e-9;

}  // namespace

std::size_t RunClock::intervals() const {
    return static_cast<std::size_t>(std::max(1.0, std::ceil(length / interval - kSlack)));
}

std::optional<std::size_t> RunClock::intervalOf(Clock::time_point at) const {
    if (at < start || at >= end()) return std::nullopt;
    const auto index = static_cast<std::size_t>(Seconds(at - start) / interval);
    return std::min(index, intervals() - 1);
}

Seconds RunClock::lengthOf(std::size_t index) const {
    return std::min(interval, length - interval * static_cast<double>(index));
}

void Tally::error(std::initializer_list<std::string_view> parts) noexcept {
    ++errors;
    try {
        if (problems.size() >= kKeptProblems) return;
        std::string text;
        for (std::string_view part : parts) text += part;
        problems.push_back(std::move(text));
    } catch (const std::bad_alloc&) {
        // The count is what matters; the text is a courtesy.
    }
}

void Tally::add(const Tally& other) {
    roundTrips += other.roundTrips;
    errors += other.errors;
    if (perInterval.size() < other.perInterval.size()) perInterval.resize(other.perInterval.size());
    for (std::size_t i = 0; i < other.perInterval.size(); ++i) perInterval[i] += other.perInterval[i];
    for (const std::string& problem : other.problems) {
        if (problems.size() < kKeptProblems) problems.push_back(problem);
    }
}

std::vector<double> intervalRates(const Tally& tally, const RunClock& clock) {
    std::vector<double> rates;
    for (std::size_t i = 0; i < clock.intervals(); ++i) {
        const double count = i < tally.perInterval.size() ? static_cast<double>(tally.perInterval[i]) : 0.0;
        rates.push_back(count / clock.lengthOf(i).count());
    }
    return rates;
}

}  // namespace vexa::load
