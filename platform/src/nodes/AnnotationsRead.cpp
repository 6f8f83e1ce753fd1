// Reading and checking annotation files.
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "kvo/annotations/Annotations.hpp"
#include "kvo/core/Exception.hpp"
#include "kvo/core/JsonObjectReader.hpp"

namespace kvo::annotations {

namespace {

using nlohmann::json;

// Keys every detection may carry. keysOf adds "label" for vehicles and the class's own attributes,
// and allowOnly refuses any other key.
const std::set<std::string> kCommonKeys = {"class", "trackId", "box", "score"};

// The smallest double that rounds to an infinite float: halfway between the
// largest float and 2^128. The writer's shortest text of the largest float
// reads back a little above it, and must still be accepted.
constexpr double kFirstInfiniteFloat = 0x1.ffffffp+127;

// The keys an object of `objectClass` may carry.
std::set<std::string> keysOf(ObjectClass objectClass) {
    std::set<std::string> keys = kCommonKeys;
    if (objectClass == ObjectClass::Vehicle) keys.insert("label");
    for (const Attribute& a : kAttributes) {
        if (a.objectClass == objectClass) keys.insert(a.key);
    }
    return keys;
}

// Reads one JSON object, naming its place in every complaint.
class Reader : public JsonObjectReader {
public:
    using JsonObjectReader::JsonObjectReader;

    // Takes the value rather than looking up the key, so the elements of 'box' can be checked too.
    // Non-numbers and infinities are refused, with the key named in the complaint.
    double number(const std::string& key, const json& value) const {
        if (!value.is_number()) fail("'" + key + "' is not a number");
        const double number = value.get<double>();
        if (!std::isfinite(number)) fail("'" + key + "' is not finite");
        return number;
    }

    // A float such as 3.0 is not an integer here. The key must be present.
    std::int64_t integer(const std::string& key) const {
        const json& value = require(key);
        if (!value.is_number_integer()) fail("'" + key + "' is not an integer");
        // Unsigned values above the signed range would wrap in get<int64_t>.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
            fail("'" + key + "' is out of range");
        }
        return value.get<std::int64_t>();
    }

    // An absent optional value reads as 0. Finite values between the largest float and
    // kFirstInfiniteFloat round down to the largest float rather than to infinity.
    float score(const std::string& key, bool required) const {
        const json* value = required ? &require(key) : find(key);
        if (!value) return 0;
        const double number = this->number(key, *value);
        if (std::fabs(number) >= kFirstInfiniteFloat) fail("'" + key + "' is out of range");
        return static_cast<float>(number);
    }

    // An absent flag reads as false; any non-boolean, such as 1 or "yes", is refused.
    bool flag(const std::string& key) const {
        const json* value = find(key);
        if (!value) return false;
        if (!value->is_boolean()) fail("'" + key + "' is not true or false");
        return value->get<bool>();
    }

    // An absent text reads as empty. For a vehicle this is then refused as a missing label.
    std::string text(const std::string& key) const {
        const json* value = find(key);
        if (!value) return {};
        if (!value->is_string()) fail("'" + key + "' is not a text");
        return value->get<std::string>();
    }

    const json& array(const std::string& key) const {
        const json& value = require(key);
        if (!value.is_array()) fail("'" + key + "' is not a list");
        return value;
    }

    // Each part must have a magnitude of at most 1e9 before conversion to float. Only width and
    // height must be non-negative, so x and y may lie left of or above the image.
    Rect<float> box() const {
        const json& value = array("box");
        if (value.size() != 4) fail("'box' is not [x, y, width, height]");
        float parts[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const double number = this->number("box", value[i]);
            if (std::fabs(number) > 1e9) fail("'box' is out of range");
            parts[i] = static_cast<float>(number);
        }
        if (parts[2] < 0 || parts[3] < 0) fail("'box' has a negative size");
        return {parts[0], parts[1], parts[2], parts[3]};
    }
};

Detection readDetection(const Reader& r) {
    Detection d;
    // The class is read first because the keys allowed for the rest of the object depend on it.
    const json& name = r.require("class");
    const std::optional<ObjectClass> objectClass =
        name.is_string() ? parseObjectClass(name.get<std::string>()) : std::nullopt;
    if (!objectClass) r.fail("has a 'class' other than plate, vehicle, person or face");
    d.objectClass = *objectClass;
    r.allowOnly(keysOf(d.objectClass));
    const std::int64_t trackId = r.integer("trackId");
    // Ids must fit in the 32-bit trackId field and be non-negative. AnnotationTimeline relies on
    // that when it derives idStride_.
    if (trackId < 0 || trackId > std::numeric_limits<std::int32_t>::max()) r.fail("has a 'trackId' out of range");
    d.trackId = static_cast<std::int32_t>(trackId);
    d.box = r.box();
    d.score = r.score("score", true);
    d.label = r.text("label");
    // Each attribute of the class is read by the type of its member: text, an optional float
    // (absent gives 0), or otherwise a flag (absent gives false). So no attribute is required.
    for (const Attribute& a : kAttributes) {
        if (a.objectClass != d.objectClass) continue;
        std::visit(
            [&](auto member) {
                using Value = std::remove_reference_t<decltype(d.*member)>;
                if constexpr (std::is_same_v<Value, std::string>) {
                    d.*member = r.text(a.key);
                } else if constexpr (std::is_same_v<Value, float>) {
                    d.*member = r.score(a.key, false);
                } else {
                    d.*member = r.flag(a.key);
                }
            },
            a.member);
    }
    if (d.objectClass == ObjectClass::Vehicle && d.label.empty()) r.fail("is a vehicle without a 'label'");
    return d;
}

}  // namespace

const char* toString(ObjectClass objectClass) {
    switch (objectClass) {
        case ObjectClass::Plate: return "plate";
        case ObjectClass::Vehicle: return "vehicle";
        case ObjectClass::Person: return "person";
        case ObjectClass::Face: return "face";
    }
    // Reached only by a value outside the four named classes.
    return "?";
}

std::optional<ObjectClass> parseObjectClass(std::string_view name) {
    // A case-sensitive, exact match against the names toString gives, so "Plate" is refused.
    for (const ObjectClass c : kObjectClasses) {
        if (name == toString(c)) return c;
    }
    return std::nullopt;
}

// For example, "clip.mp4" becomes "clip.mp4.annotations.json".
std::string annotationPathFor(const std::string& videoPath) { return videoPath + ".annotations.json"; }

Annotations parse(const std::string& jsonText, const std::string& origin) {
    json document;
    try {
        document = json::parse(jsonText);
    } catch (const json::exception& e) {
        // Syntax errors become kvo::Exception, prefixed with the file's origin.
        throw Exception(origin + ": not JSON: " + e.what());
    }
    const Reader top(document, origin + ":");
    top.allowOnly({"fps", "frameCount", "frames"});
    Annotations a;
    // fps must be present, finite and above 0. at() multiplies times by it, and it must not divide
    // or negate them.
    a.fps = top.number("fps", top.require("fps"));
    if (a.fps <= 0) top.fail("'fps' is not positive");
    a.frameCount = top.integer("frameCount");
    if (a.frameCount < 1) top.fail("'frameCount' is not positive");

    const json& frames = top.array("frames");
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const Reader frame(frames[f], origin + ": frames[" + std::to_string(f) + "]");
        frame.allowOnly({"index", "objects"});
        const std::int64_t index = frame.integer("index");
        // Indexes lie in 0 .. frameCount - 1 and appear at most once. Frames not listed simply
        // have no detections.
        if (index < 0 || index >= a.frameCount) frame.fail("has an 'index' outside 0 .. frameCount - 1");
        if (a.frames.contains(index)) frame.fail("repeats the index " + std::to_string(index));
        // The entry is created before its objects are read. A frame whose list is empty still gets
        // an entry, and at() returns no detections for it.
        std::vector<Detection>& detections = a.frames[index];
        const json& objects = frame.array("objects");
        for (std::size_t o = 0; o < objects.size(); ++o) {
            // The origin names both the list position and the frame index, so a complaint points
            // straight at the object.
            const Reader object(objects[o], origin + ": frames[" + std::to_string(f) + "] (index " +
                                                std::to_string(index) + ") objects[" + std::to_string(o) + "]");
            detections.push_back(readDetection(object));
        }
    }
    return a;
}

Annotations load(const std::string& path) {
    // Read in binary so the text reaches the JSON parser unchanged. bad() after the copy catches
    // read errors that the open did not show.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Exception("cannot read the annotations '" + path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw Exception("cannot read the annotations '" + path + "'");
    // Complaints from parse are prefixed with the path.
    return parse(text.str(), path);
}

}  // namespace kvo::annotations
