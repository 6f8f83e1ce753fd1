// The request's class, size, score and region choices applied to detections.
#include "nodes/DetectionFilter.hpp"

#include <algorithm>

#include "nodes/clipToImage.hpp"

namespace kvo::nodes {

namespace {

// Lowers ASCII letters only and leaves every other byte as it is, whatever the locale.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

}  // namespace

DetectionFilter::DetectionFilter(const Settings& settings)
    : sizeThreshold_(settings.sizeThreshold), confidenceThreshold_(settings.confidenceThreshold) {
    // Class names and label groups are stored lowered, so the options match in any case; "Vehicle"
    // enables vehicles.
    for (const auto& name : settings.enabledClasses) enabled_.insert(lowered(name));
    for (const auto& group : settings.labelGroups) labelGroups_.push_back(lowered(group));
}

void DetectionFilter::declareOptions(NodeSpecification& s) {
    s.options["enabledClasses"] = {OptionKind::TextList, "[ licenseplate, vehicle, person, face ]",
                                   "what to detect: licenseplate/plate, vehicle or a vehicle label, person, face"};
    s.options["sizeThreshold"] = {OptionKind::Float, "0", "smallest box area kept"};
    s.options["confidenceThreshold"] = {OptionKind::Float, "0", "lowest detection score kept"};
}

bool DetectionFilter::keeps(const annotations::Detection& d) const {
    // Written as negations so a NaN score or area is dropped too.
    if (!(d.box.width * d.box.height >= sizeThreshold_)) return false;
    if (!(d.score >= confidenceThreshold_)) return false;
    // Only plates are checked against the label groups, by their region.
    if (d.objectClass == annotations::ObjectClass::Plate && !inLabelGroups(d.region)) return false;
    return enabled(d);
}

std::vector<annotations::Detection> DetectionFilter::select(std::vector<annotations::Detection> detections,
                                                            const Mat& image) const {
    std::vector<annotations::Detection> kept;
    for (annotations::Detection& d : detections) {
        // Boxes are clipped to the image first; one with no clipped box is dropped. The size
        // threshold then applies to the clipped area.
        const std::optional<Rect<float>> box = clipToImage(d.box, image);
        if (!box) continue;
        d.box = *box;
        if (keeps(d)) kept.push_back(std::move(d));
    }
    return kept;
}

bool DetectionFilter::enabled(const annotations::Detection& d) const {
    switch (d.objectClass) {
        case annotations::ObjectClass::Plate: return enabled_.contains("licenseplate") || enabled_.contains("plate");
        case annotations::ObjectClass::Vehicle:
            // A vehicle passes when vehicles in general are enabled or its own label is, such as
            // "truck".
            return enabled_.contains("vehicle") || enabled_.contains(lowered(d.label));
        case annotations::ObjectClass::Person: return enabled_.contains("person");
        case annotations::ObjectClass::Face: return enabled_.contains("face");
    }
    return false;
}

bool DetectionFilter::inLabelGroups(const std::string& region) const {
    // No groups means every plate region is kept.
    if (labelGroups_.empty()) return true;
    const std::string r = lowered(region);
    return std::any_of(labelGroups_.begin(), labelGroups_.end(), [&](const std::string& group) {
        // A region matches a group exactly or as the group followed by '-'. Group "de" keeps "DE"
        // and "de-by", but not "dex".
        return r == group || (r.size() > group.size() && r.starts_with(group) && r[group.size()] == '-');
    });
}

}  // namespace kvo::nodes
