// Scene descriptions: strict reading and object placement per frame.
#include "tools/sample/Scene.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kvo/core/Exception.hpp"
#include "kvo/core/JsonObjectReader.hpp"

namespace vexa::sample {

namespace {

using kvo::annotations::ObjectClass;
using nlohmann::json;

// Reads one JSON object, naming its place in every complaint.
class Reader : public kvo::JsonObjectReader {
public:
    using JsonObjectReader::JsonObjectReader;

    double number(const std::string& key, const json& value, double low, double high) const {
        // The bounds are inclusive. The test is a negated conjunction, so a value that fails both
        // comparisons is refused as well.
        if (!value.is_number()) fail("'" + key + "' is not a number");
        const double number = value.get<double>();
        if (!(number >= low && number <= high)) fail("'" + key + "' is outside " + range(low, high));
        return number;
    }

    // Every caller passes bounds within int's range, so the final cast keeps the value. For
    // example, a width of 4096 passes and 4097 fails.
    int integer(const std::string& key, long long low, long long high) const {
        const json& value = require(key);
        if (!value.is_number_integer()) fail("'" + key + "' is not an integer");
        // nlohmann::json stores parsed non-negative integers as unsigned, and those are compared
        // as unsigned long long. Only signed values need the lower bound.
        if (value.is_number_unsigned() ? value.get<unsigned long long>() > static_cast<unsigned long long>(high)
                                       : (value.get<long long>() < low || value.get<long long>() > high)) {
            fail("'" + key + "' is outside " + range(static_cast<double>(low), static_cast<double>(high)));
        }
        return static_cast<int>(value.get<long long>());
    }

    // A number, or [start, end] for one that changes over the object's frames.
    Ramp ramp(const std::string& key) const {
        const json& value = require(key);
        if (value.is_array()) {
            if (value.size() != 2) fail("'" + key + "' is neither a number nor [start, end]");
            // [a, b] gives start a and end b, a plain number n gives {n, n}, and each end must lie
            // within ±1e6.
            return {number(key, value[0], -1e6, 1e6), number(key, value[1], -1e6, 1e6)};
        }
        const double constant = number(key, value, -1e6, 1e6);
        return {constant, constant};
    }

    // A text, or a list of texts shown one after the other.
    std::vector<std::string> texts(const std::string& key) const {
        const json& value = require(key);
        if (value.is_string()) return {value.get<std::string>()};
        // An empty list is refused, so every stored text list has at least one entry, which runAt
        // depends on.
        if (!value.is_array() || value.empty()) fail("'" + key + "' is neither a text nor a list of texts");
        std::vector<std::string> out;
        for (const json& item : value) {
            if (!item.is_string()) fail("'" + key + "' holds something other than a text");
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    // A flag, or a list of flags shown one after the other.
    std::vector<bool> flags(const std::string& key) const {
        const json& value = require(key);
        if (value.is_boolean()) return {value.get<bool>()};
        // An empty list is refused here too, so runAt always has a run to return.
        if (!value.is_array() || value.empty()) fail("'" + key + "' is neither true, false nor a list of them");
        std::vector<bool> out;
        for (const json& item : value) {
            if (!item.is_boolean()) fail("'" + key + "' holds something other than true or false");
            out.push_back(item.get<bool>());
        }
        return out;
    }

    std::array<double, 4> box(const std::string& key) const {
        const json& value = require(key);
        if (!value.is_array() || value.size() != 4) fail("'" + key + "' is not [x, y, width, height]");
        std::array<double, 4> out{};
        // x and y may go down to -1e5, so a box can start outside the frame. Width and height lie
        // in 0 .. 1e5.
        for (std::size_t i = 0; i < 4; ++i) out[i] = number(key, value[i], i < 2 ? -1e5 : 0, 1e5);
        return out;
    }

    Bgr colour(const std::string& key, Bgr fallback) const {
        const json* value = find(key);
        // A missing key gives the fallback. A value that is not a string becomes empty text and
        // fails the format test.
        if (!value) return fallback;
        const std::string text = value->is_string() ? value->get<std::string>() : "";
        if (text.size() != 7 || text[0] != '#' || text.find_first_not_of("0123456789abcdefABCDEF", 1) != text.npos) {
            fail("'" + key + "' is not a colour \"#rrggbb\"");
        }
        // For example, "#0a141e" gives the bytes 0x1e, 0x14, 0x0a in that order, bb first and rr
        // last, as Bgr lists them.
        const unsigned long rgb = std::stoul(text.substr(1), nullptr, 16);
        return {static_cast<std::uint8_t>(rgb & 0xff), static_cast<std::uint8_t>((rgb >> 8) & 0xff),
                static_cast<std::uint8_t>(rgb >> 16)};
    }

private:
    static std::string range(double low, double high) {
        std::ostringstream text;
        // The stream's default format shows 4096 as "4096" and 1e6 as "1e+06".
        text << low << " .. " << high;
        return text.str();
    }
};

// This is used only for an object without a 'fill'. The final return covers a class value outside
// the four cases.
Bgr defaultFill(ObjectClass c) {
    switch (c) {
        case ObjectClass::Plate: return {230, 240, 240};
        case ObjectClass::Vehicle: return {50, 50, 184};
        case ObjectClass::Person: return {180, 80, 50};
        case ObjectClass::Face: return {140, 180, 230};
    }
    return {};
}

SceneObject readObject(const Reader& r, const Scene& scene) {
    SceneObject o;
    const json& name = r.require("class");
    // A class that is not a string gets nullopt directly, so a wrong type and an unknown name fail
    // with the same message.
    const auto objectClass =
        name.is_string() ? kvo::annotations::parseObjectClass(name.get<std::string>()) : std::nullopt;
    if (!objectClass) r.fail("has a 'class' other than plate, vehicle, person or face");
    o.objectClass = *objectClass;

    // The allowed keys depend on the class: 'label' only for vehicles, 'identity' only for faces,
    // plus each attribute of that class. The set goes to allowOnly before any value is read.
    std::set<std::string> allowed = {"class", "trackId", "frames", "from", "to", "fill", "score"};
    if (o.objectClass == ObjectClass::Vehicle) allowed.insert("label");
    if (o.objectClass == ObjectClass::Face) allowed.insert("identity");
    for (const kvo::annotations::Attribute& a : kvo::annotations::kAttributes) {
        if (a.objectClass == o.objectClass) allowed.insert(a.key);
    }
    r.allowOnly(allowed);

    o.trackId = r.integer("trackId", 0, std::numeric_limits<std::int32_t>::max());
    const json& frames = r.require("frames");
    // Both ends must be JSON integers, and number() then bounds them: first in 0 .. frames - 1,
    // last in first .. frames - 1. So with 100 frames, [10, 5] and [0, 100] both fail.
    if (!frames.is_array() || frames.size() != 2 || !frames[0].is_number_integer() || !frames[1].is_number_integer()) {
        r.fail("'frames' is not [first, last]");
    }
    o.firstFrame = static_cast<int>(r.number("frames", frames[0], 0, scene.frames - 1));
    o.lastFrame = static_cast<int>(r.number("frames", frames[1], o.firstFrame, scene.frames - 1));
    o.from = r.box("from");
    // Without 'to', the box stays at 'from' on every frame.
    o.to = r.find("to") ? r.box("to") : o.from;
    o.fill = r.colour("fill", defaultFill(o.objectClass));
    o.score = r.ramp("score");
    if (r.find("label")) o.texts["label"] = r.texts("label");
    for (const kvo::annotations::Attribute& a : kvo::annotations::kAttributes) {
        if (a.objectClass != o.objectClass || !r.find(a.key)) continue;
        // The Detection member's type picks the reader: a string member reads texts, a float
        // member reads a ramp, and any other type reads flags.
        std::visit(
            [&](auto member) {
                using Value = std::remove_cvref_t<decltype(std::declval<kvo::annotations::Detection&>().*member)>;
                if constexpr (std::is_same_v<Value, std::string>) {
                    o.texts[a.key] = r.texts(a.key);
                } else if constexpr (std::is_same_v<Value, float>) {
                    o.scores[a.key] = r.ramp(a.key);
                } else {
                    o.flags[a.key] = r.flags(a.key);
                }
            },
            a.member);
    }
    // A vehicle must carry a label, whether or not other keys were given.
    if (o.objectClass == ObjectClass::Vehicle && !o.texts.contains("label")) r.fail("is a vehicle without a 'label'");
    if (r.find("identity")) o.identity = r.integer("identity", 0, std::numeric_limits<std::int32_t>::max());
    return o;
}

// t = 0 gives start and t = 1 gives end; for example, start 2, end 6 and t 0.25 give 3.
double along(const Ramp& ramp, double t) { return ramp.start + (ramp.end - ramp.start) * t; }

// The result is rounded to three decimals. For example, start 0.2, end 0.9 and t = 1/3 give
// 0.4333…, which becomes 0.433.
float score(const Ramp& ramp, double t) { return static_cast<float>(std::round(along(ramp, t) * 1000) / 1000); }

// The value of `runs` on `frame`: the object's frames split into equal runs, in order.
template <class T>
T runAt(const std::vector<T>& runs, const SceneObject& o, int frame) {
    const auto span = static_cast<std::size_t>(o.lastFrame - o.firstFrame + 1);
    // For frames 10 .. 19 (span 10) and three runs, frame 13 gives 9 / 10 = 0, frame 14 gives 12 /
    // 10 = 1 and frame 17 gives 21 / 10 = 2. The runs cover 4, 3 and 3 frames, and the min caps
    // the index at the last run.
    const auto run = static_cast<std::size_t>(frame - o.firstFrame) * runs.size() / span;
    return runs[std::min(run, runs.size() - 1)];
}

}  // namespace

Scene parseScene(const std::string& jsonText, const std::string& origin) {
    json document;
    try {
        document = json::parse(jsonText);
    } catch (const json::exception& e) {
        // Parse errors become kvo::Exception carrying the origin, so callers catch a single
        // exception type.
        throw kvo::Exception(origin + ": not JSON: " + e.what());
    }
    // Complaints from this reader start with the origin and a colon, and each object's reader adds
    // its index, as in "scene.json: objects[2]".
    const Reader top(document, origin + ":");
    top.allowOnly({"width", "height", "fps", "frames", "background", "objects"});
    Scene scene;
    scene.width = top.integer("width", 16, 4096);
    scene.height = top.integer("height", 16, 4096);
    // The encoder's 4:2:0 chroma planes need even sizes.
    if (scene.width % 2 || scene.height % 2) top.fail("has an odd 'width' or 'height'");
    scene.fps = top.integer("fps", 1, 240);
    // The frame count is read before the objects, because readObject bounds each object's 'frames'
    // by it.
    scene.frames = top.integer("frames", 1, 100000);
    // A scene without 'background' uses this colour.
    scene.background = top.colour("background", {90, 110, 90});
    const json& objects = top.require("objects");
    if (!objects.is_array()) top.fail("'objects' is not a list");
    for (std::size_t i = 0; i < objects.size(); ++i) {
        scene.objects.push_back(readObject(Reader(objects[i], origin + ": objects[" + std::to_string(i) + "]"), scene));
    }
    return scene;
}

Scene loadScene(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw kvo::Exception("cannot read the scene '" + path + "'");
    std::ostringstream text;
    // The whole file is read as bytes, and its path becomes the origin in every complaint.
    text << in.rdbuf();
    return parseScene(text.str(), path);
}

std::vector<PlacedObject> objectsAt(const Scene& scene, int frame) {
    std::vector<PlacedObject> placed;
    for (const SceneObject& o : scene.objects) {
        if (frame < o.firstFrame || frame > o.lastFrame) continue;
        const int span = o.lastFrame - o.firstFrame;
        // t runs from 0 on the first frame to 1 on the last. A one-frame object (span 0) gets t =
        // 0 and sits at 'from', with no division by zero. For example, x going from 0 to 100 over
        // frames 0 .. 4 gives x = 25 on frame 1.
        const double t = span ? static_cast<double>(frame - o.firstFrame) / span : 0.0;
        long box[4];
        // x, y, width and height are each interpolated and rounded on their own.
        for (int i = 0; i < 4; ++i) box[i] = std::lround(o.from[i] + (o.to[i] - o.from[i]) * t);
        // The box is clipped to the frame. For example, x -10 with width 30 gives left 0, right 20
        // and a detected width of 20.
        const long left = std::max(box[0], 0L);
        const long top = std::max(box[1], 0L);
        const long right = std::min(box[0] + box[2], static_cast<long>(scene.width));
        const long bottom = std::min(box[1] + box[3], static_cast<long>(scene.height));
        // A box wholly outside the frame, or with no area after rounding, gives no object on that
        // frame.
        if (right <= left || bottom <= top) continue;

        kvo::annotations::Detection d;
        d.objectClass = o.objectClass;
        d.trackId = o.trackId;
        d.box = {static_cast<float>(left), static_cast<float>(top), static_cast<float>(right - left),
                 static_cast<float>(bottom - top)};
        // The score and float attributes follow t, as the box does. Text and flag attributes
        // follow runs of frames through runAt.
        d.score = score(o.score, t);
        if (const auto label = o.texts.find("label"); label != o.texts.end()) d.label = runAt(label->second, o, frame);
        for (const kvo::annotations::Attribute& a : kvo::annotations::kAttributes) {
            if (a.objectClass != o.objectClass) continue;
            std::visit(
                [&](auto member) {
                    // An attribute the scene did not give keeps the Detection's default value.
                    auto& value = d.*member;
                    using Value = std::remove_cvref_t<decltype(value)>;
                    if constexpr (std::is_same_v<Value, std::string>) {
                        if (const auto found = o.texts.find(a.key); found != o.texts.end()) {
                            value = runAt(found->second, o, frame);
                        }
                    } else if constexpr (std::is_same_v<Value, float>) {
                        if (const auto found = o.scores.find(a.key); found != o.scores.end()) {
                            value = score(found->second, t);
                        }
                    } else if (const auto found = o.flags.find(a.key); found != o.flags.end()) {
                        value = runAt(found->second, o, frame);
                    }
                },
                a.member);
        }
        // The detection holds the clipped box, while the last field keeps the rounded unclipped
        // box that drawPattern lays its cells on.
        placed.push_back({std::move(d), o.fill, o.identity, {box[0], box[1], box[2], box[3]}});
    }
    return placed;
}

}  // namespace vexa::sample
