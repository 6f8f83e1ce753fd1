// When the timed run starts and ends, and what it counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::load {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// When the timed run starts and ends, and how it is cut into intervals.
// Pure; any thread.
struct RunClock {
    Clock::time_point start;
    Seconds length{};
    Seconds interval{};

    Clock::time_point end() const { return start + std::chrono::duration_cast<Clock::duration>(length); }
    // How many intervals the run holds; the last may be shorter.
    std::size_t intervals() const;
    // The interval `at` falls in, or nullopt outside the run.
    std::optional<std::size_t> intervalOf(Clock::time_point at) const;
    // The length of interval `index`, which the last one may fall short of.
    Seconds lengthOf(std::size_t index) const;
};

// What one thread (or, summed, the whole run) counted. One thread at a time.
struct Tally {
    std::uint64_t roundTrips = 0;
    std::uint64_t errors = 0;
    std::vector<std::uint64_t> perInterval;
    std::vector<std::string> problems;  // the first few, for the error output

    // Counts one error and keeps its text, the parts joined, while few are
    // kept. Does not throw: loop callbacks report through it.
    void error(std::initializer_list<std::string_view> parts) noexcept;
    void add(const Tally& other);
};

// Round trips per second in each of the clock's intervals. Pure.
std::vector<double> intervalRates(const Tally& tally, const RunClock& clock);

}  // namespace vexa::load
