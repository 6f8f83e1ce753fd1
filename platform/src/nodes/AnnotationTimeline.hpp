// Annotated detections looked up by frame time, looping included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvo/annotations/Annotations.hpp"
#include "kvo/engine/Variant.hpp"

namespace kvo::nodes {

// Finds the annotated detections of a decoded frame from its timestamp.
class AnnotationTimeline {
public:
    // No annotations: every frame has no detection.
    AnnotationTimeline() = default;
    explicit AnnotationTimeline(annotations::Annotations annotations);

    // The annotations of `video`, read from beside it. A video without them
    // is one in which nothing is annotated: logs one warning naming `reader`
    // (the node type) and returns the empty timeline. Throws kvo::Exception
    // for a file that cannot be read or is malformed.
    static AnnotationTimeline besideVideo(const std::string& video, const char* reader);

    // The frame shown at `time` is the annotated frame n nearest to it
    // (n = round(time * fps)), so thinned frames still find theirs. Past
    // frameCount (a looping source) n wraps around and the track ids of
    // round r grow by r * idStride(), so each round shows new tracks.
    std::vector<annotations::Detection> at(const Rational& time) const;

    // The smallest power of ten above every annotated track id.
    std::int64_t idStride() const { return idStride_; }

private:
    annotations::Annotations annotations_;
    std::int64_t idStride_ = 10;
};

}  // namespace kvo::nodes
