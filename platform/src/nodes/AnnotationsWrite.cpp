// Writing annotation files, one object per line.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "kvo/annotations/Annotations.hpp"
#include "kvo/core/Exception.hpp"

namespace kvo::annotations {

namespace {

using ordered_json = nlohmann::ordered_json;

// The shortest decimal that reads back as the same float, so a file shows
// 0.8 rather than the double nearest to 0.8f.
ordered_json number(float value) {
    // JSON has no infinity or NaN, so such values are refused rather than written.
    if (!std::isfinite(value)) throw Exception("annotations: a number is not finite");
    // Floats with integral values below 2^24 are exact integers and are written as such; 3.0f
    // becomes 3. Larger or fractional values take the decimal path.
    if (value == std::trunc(value) && std::fabs(value) < 16777216.0f) return static_cast<std::int64_t>(value);
    char text[64];
    // to_chars on a float gives the shortest text that reads back as that float, such as "0.8".
    // Reading it as a double makes dump print that same text.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) throw Exception("annotations: cannot format a number");
    double shortest = 0;
    std::from_chars(text, end, shortest);
    return shortest;
}

ordered_json toJson(const Detection& d) {
    ordered_json o;
    // ordered_json keeps this insertion order, so each line reads class, trackId, box, score, then
    // attributes.
    o["class"] = toString(d.objectClass);
    o["trackId"] = d.trackId;
    o["box"] = {number(d.box.x), number(d.box.y), number(d.box.width), number(d.box.height)};
    o["score"] = number(d.score);
    // Only vehicles carry a label, matching what keysOf lets the reader accept.
    if (d.objectClass == ObjectClass::Vehicle) o["label"] = d.label;
    // Every attribute of the class, defaults included, so a file shows what its objects lack.
    for (const Attribute& a : kAttributes) {
        if (a.objectClass != d.objectClass) continue;
        std::visit(
            [&](auto member) {
                // d is const, so d.*member of a float member has type const float&. Floats go
                // through number(); text and flags are stored directly.
                if constexpr (std::is_same_v<decltype(d.*member), const float&>) {
                    o[a.key] = number(d.*member);
                } else {
                    o[a.key] = d.*member;
                }
            },
            a.member);
    }
    return o;
}

}  // namespace

std::string format(const Annotations& a) {
    // The same checks parse applies, so a written file always reads back.
    if (!std::isfinite(a.fps) || a.fps <= 0) throw Exception("annotations: 'fps' is not positive");
    if (a.frameCount < 1) throw Exception("annotations: 'frameCount' is not positive");
    // One object per line: readable, and diffs stay small.
    std::string text = "{\n  \"fps\": " + ordered_json(a.fps).dump() +
                       ",\n  \"frameCount\": " + std::to_string(a.frameCount) + ",\n  \"frames\": [";
    bool firstFrame = true;
    for (const auto& [index, detections] : a.frames) {
        // parse refuses indexes outside 0 .. frameCount - 1, so writing one is refused here too.
        if (index < 0 || index >= a.frameCount) throw Exception("annotations: a frame index is out of range");
        text += firstFrame ? "\n" : ",\n";
        firstFrame = false;
        text += "    {\"index\": " + std::to_string(index) + ", \"objects\": [";
        for (std::size_t i = 0; i < detections.size(); ++i) {
            text += (i ? ",\n      " : "\n      ") + toJson(detections[i]).dump();
        }
        // An empty frame is written as "objects": []}, on one line.
        text += detections.empty() ? "]}" : "\n    ]}";
    }
    text += "\n  ]\n}\n";
    return text;
}

void save(const std::string& path, const Annotations& annotations) {
    const std::string text = format(annotations);
    // The text goes to a per-process temporary file beside path first, so the file at path is
    // replaced only after the whole text has been written.
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing before the check makes a failed final flush count as a failed write.
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw Exception("cannot write the annotations '" + path + "'");
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        // On a failed rename the temporary file is removed; the result of that removal goes
        // unchecked.
        std::filesystem::remove(temporary, ec);
        throw Exception("cannot write the annotations '" + path + "'");
    }
}

}  // namespace kvo::annotations
