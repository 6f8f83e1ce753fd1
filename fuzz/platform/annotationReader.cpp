// Fuzzes annotation files: the strict reader, the writer's round trip and the timeline's lookups.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/common/discardLogs.h"
#include "fuzz/common/fuzzTarget.h"
#include "kvo/annotations/Annotations.hpp"
#include "kvo/core/Exception.hpp"
#include "kvo/log/log.hpp"
#include "nodes/AnnotationTimeline.hpp"

namespace {

using kvo::annotations::Annotations;
using kvo::annotations::Detection;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Times no file decides: zero, negative, degenerate and extreme fractions.
const kvo::Rational kAnyFileTimes[] = {
    {0, 1}, {1, 1}, {-1, 1}, {1, 0}, {1, -1}, {kMax, 1}, {kMin, 1}, {1, kMax}, {kMax, kMax}, {kMin, -1}, {3601, 25},
};

// Fails unless frame `index` in round `round` of a looping source shows what
// docs/annotations.md says: the file's detections, the ids of later rounds
// grown by a multiple of the stride.
void checkRound(const kvo::nodes::AnnotationTimeline& timeline, const Annotations& a, std::int64_t index,
                std::int64_t round) {
    const auto fps = static_cast<std::int64_t>(a.fps);
    const std::int64_t frame = index + round * a.frameCount;
    const std::vector<Detection> got = timeline.at({frame, fps});
    const std::vector<Detection>& want = a.frames.at(index);
    if (got.size() != want.size()) vexa::fuzz::failProperty("frame " + std::to_string(frame) + " lost detections");
    for (std::size_t i = 0; i < got.size(); ++i) {
        Detection same = got[i];
        same.trackId = want[i].trackId;
        const std::int64_t grown = std::int64_t{got[i].trackId} - want[i].trackId;
        if (!(same == want[i]) || grown < 0 || grown % timeline.idStride() != 0 || (round == 0 && grown != 0)) {
            vexa::fuzz::failProperty("frame " + std::to_string(frame) + " detection " + std::to_string(i) +
                                     " differs from the file's");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vexa::fuzz::discardLogs(kvo::log::warning);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Annotations read;
    try {
        read = kvo::annotations::parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    } catch (const kvo::Exception&) {
        return 0;
    }
    // What the reader accepts the writer writes, and it reads back the same.
    const std::string written = kvo::annotations::format(read);
    if (!(kvo::annotations::parse(written, "written") == read)) {
        vexa::fuzz::failProperty("the written annotations read back differently:\n" + written);
    }

    const kvo::nodes::AnnotationTimeline timeline(read);
    for (const kvo::Rational& time : kAnyFileTimes) timeline.at(time);
    // Whole frame rates give exact frame times; a few frames suffice.
    if (read.fps == std::trunc(read.fps) && read.fps <= 1e6 && read.frameCount < (std::int64_t{1} << 40)) {
        int checked = 0;
        for (const auto& [index, detections] : read.frames) {
            if (++checked > 4) break;
            for (const std::int64_t round : {0, 1, 5}) checkRound(timeline, read, index, round);
        }
    }
    return 0;
}
