// The request's class, size, score and region choices applied to detections.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "kvo/annotations/Annotations.hpp"
#include "kvo/engine/NodeSpecification.hpp"
#include "kvo/image/Mat.hpp"

namespace kvo::nodes {

// The request's choices applied to annotated detections, as a detector
// configured with them would apply them.
class DetectionFilter {
public:
    struct Settings {
        // Names of what to detect (case-insensitive): "licenseplate" or
        // "plate" for plates, "vehicle" for every vehicle, a vehicle label
        // ("car", "truck", ...) for the vehicles of that label, "person",
        // "face". An empty list detects nothing.
        std::vector<std::string> enabledClasses;
        // Boxes of a smaller area (width x height) are dropped.
        float sizeThreshold = 0;
        // Detections of a lower score are dropped.
        float confidenceThreshold = 0;
        // Plate region groups: a plate is kept when its region is a group or
        // starts with a group and "-" ("us-ca" is in "us"). Empty keeps all.
        std::vector<std::string> labelGroups;
    };

    explicit DetectionFilter(const Settings& settings);

    // Declares the options "enabledClasses", "sizeThreshold" and
    // "confidenceThreshold" of a node that filters as Settings says.
    static void declareOptions(NodeSpecification& contract);

    // Whether the choices keep `detection`, its box as given.
    bool keeps(const annotations::Detection& detection) const;

    // The detections of a frame a detector would report on `image`, in
    // their order: each box clipped to the image (nothing left of it drops
    // the detection), then the choices applied to the clipped box.
    std::vector<annotations::Detection> select(std::vector<annotations::Detection> detections, const Mat& image) const;

private:
    bool enabled(const annotations::Detection& detection) const;
    bool inLabelGroups(const std::string& region) const;

    std::set<std::string> enabled_;
    float sizeThreshold_;
    float confidenceThreshold_;
    std::vector<std::string> labelGroups_;
};

}  // namespace kvo::nodes
