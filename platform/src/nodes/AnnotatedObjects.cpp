// The annotated objects of the boxes a stand-in classifier is handed with a frame.
#include "nodes/AnnotatedObjects.hpp"

#include <algorithm>

namespace kvo::nodes {

AnnotatedObjects::AnnotatedObjects(const char* reader, annotations::ObjectClass objectClass)
    : reader_(reader), objectClass_(objectClass) {}

std::vector<annotations::Detection> AnnotatedObjects::of(const NodeInputs& in) {
    const Mat& frame = in.get<Mat>("rgbFrame");
    const auto& boxes = in.get<std::vector<Rect<float>>>("boxes");
    const auto& ids = in.get<std::vector<std::int32_t>>("trackIDs");
    // Answers that could not be paired with their boxes would be wrong answers.
    if (ids.size() != boxes.size()) {
        throw Exception("'trackIDs' holds " + std::to_string(ids.size()) + " ids for " + std::to_string(boxes.size()) +
                        " 'boxes'");
    }
    std::vector<annotations::Detection> answers(ids.size());
    const std::shared_ptr<const FrameOrigin>& origin = frame.origin();
    if (!origin || ids.empty()) return answers;
    const std::vector<annotations::Detection> annotated = timelineOf(origin->source).at(origin->timestamp);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto found = std::find_if(annotated.begin(), annotated.end(), [&](const annotations::Detection& d) {
            return d.objectClass == objectClass_ && d.trackId == ids[i];
        });
        if (found != annotated.end()) answers[i] = *found;
    }
    return answers;
}

void AnnotatedObjects::declareInputs(NodeSpecification& s) {
    s.inputs["rgbFrame"] = {VariantType::Image, true, "the frame, carrying its origin (source and time)"};
    s.inputs["boxes"] = {VariantType::RectList, true, "the boxes to classify"};
    s.inputs["trackIDs"] = {VariantType::IntList, true, "the track id of each box"};
}

const AnnotationTimeline& AnnotatedObjects::timelineOf(const std::string& source) {
    if (source_ != source) {
        // Forgotten first, so a file that fails to load is tried again rather than taken as empty.
        source_.reset();
        timeline_ = AnnotationTimeline::besideVideo(source, reader_);
        source_ = source;
    }
    return timeline_;
}

}  // namespace kvo::nodes
