// The annotated objects of the boxes a stand-in classifier is handed with a frame.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvo/annotations/Annotations.hpp"
#include "kvo/engine/Node.hpp"
#include "kvo/engine/NodeSpecification.hpp"
#include "nodes/AnnotationTimeline.hpp"

namespace kvo::nodes {

// What the stand-in classifiers share: they are given a frame ("rgbFrame"),
// boxes ("boxes") and their track ids ("trackIDs") and nothing else, and find
// the annotations through the frame's origin (kvo::FrameOrigin): the
// annotations beside its source, at its timestamp. Used on the node's engine
// thread only.
class AnnotatedObjects {
public:
    // `reader` names the node type in log lines; only objects of
    // `objectClass` answer.
    AnnotatedObjects(const char* reader, annotations::ObjectClass objectClass);

    // One entry per box written: the annotated object of the class with the
    // box's track id in the frame's annotated frame (the first, should the
    // file list two), or a blank Detection (empty texts, zero numbers, false
    // flags) when the frame has no origin, its source no annotations, or the
    // frame no such object. Throws kvo::Exception when "trackIDs" and "boxes"
    // differ in length, or when the source's annotation file is malformed.
    std::vector<annotations::Detection> of(const NodeInputs& in);

    // Declares the three inputs.
    static void declareInputs(NodeSpecification& contract);

private:
    const AnnotationTimeline& timelineOf(const std::string& source);

    const char* const reader_;
    const annotations::ObjectClass objectClass_;
    // The last source's annotations: a pipeline is fed the frames of one video.
    std::optional<std::string> source_;
    AnnotationTimeline timeline_;
};

}  // namespace kvo::nodes
