// Annotated detections looked up by frame time, looping included.
#include "nodes/AnnotationTimeline.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"

namespace kvo::nodes {

namespace {

const char* const kLogger = "root";

}  // namespace

// idStride_ starts at 10 and grows by tens until it exceeds the largest track id. For example, a
// largest id of 57 gives 100, and 0 or 9 gives 10. at() adds multiples of it to ids, so the ids of
// different rounds never collide.
AnnotationTimeline::AnnotationTimeline(annotations::Annotations annotations) : annotations_(std::move(annotations)) {
    std::int64_t largest = 0;
    for (const auto& [index, detections] : annotations_.frames) {
        for (const auto& d : detections) largest = std::max<std::int64_t>(largest, d.trackId);
    }
    while (idStride_ <= largest) idStride_ *= 10;
}

AnnotationTimeline AnnotationTimeline::besideVideo(const std::string& video, const char* reader) {
    const std::string path = annotations::annotationPathFor(video);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        KVO_LOG_WARNING(
            kLogger, reader << ": no annotations at " << log::clientTextForLog(path) << ": nothing will be detected");
        return {};
    }
    return AnnotationTimeline(annotations::load(path));
}

std::vector<annotations::Detection> AnnotationTimeline::at(const Rational& time) const {
    // A non-positive denominator would divide by zero or flip the sign, so such a time finds
    // nothing.
    if (annotations_.frames.empty() || time.denominator <= 0) return {};
    const double position =
        static_cast<double>(time.numerator) / static_cast<double>(time.denominator) * annotations_.fps;
    // Also rules out NaN and values beyond the integer range.
    if (!(position > -0.5 && position < 9e15)) return {};
    // Worked example: fps 25 and time 1/10 give position 2.5, which rounds to frame 3. With
    // frameCount 100, frame 250 is round 2, annotated index 50. Since position > -0.5, frame is
    // never negative, so the modulo stays within 0 .. frameCount - 1.
    const auto frame = static_cast<std::int64_t>(std::llround(position));
    const std::int64_t round = frame / annotations_.frameCount;
    const auto found = annotations_.frames.find(frame % annotations_.frameCount);
    if (found == annotations_.frames.end()) return {};

    std::vector<annotations::Detection> detections = found->second;
    // Offsets repeat after `rounds` rounds, so ids stay within 32 bits on endless streams.
    const std::int64_t rounds = std::numeric_limits<std::int32_t>::max() / idStride_;
    if (round > 0 && rounds > 0) {
        // Each id is below idStride_ and round % rounds is at most rounds - 1, so the sum stays
        // below rounds * idStride_ and fits in 32 bits. For example, id 7 in round 2 with stride
        // 100 becomes 207.
        for (auto& d : detections) d.trackId = static_cast<std::int32_t>(d.trackId + round % rounds * idStride_);
    }
    return detections;
}

}  // namespace kvo::nodes
