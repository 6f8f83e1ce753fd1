// The per-frame detections the stand-in analytics nodes replay, and their JSON files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvo/image/Rect.hpp"

// The file sits beside the input video; its format is in docs/annotations.md.
namespace kvo::annotations {

enum class ObjectClass : int { Plate = 0, Vehicle, Person, Face };

inline constexpr ObjectClass kObjectClasses[] = {ObjectClass::Plate, ObjectClass::Vehicle, ObjectClass::Person,
                                                 ObjectClass::Face};

// "plate", "vehicle", "person", "face": the names the file uses.
const char* toString(ObjectClass objectClass);
std::optional<ObjectClass> parseObjectClass(std::string_view name);

// One tracked object in one frame. Fields of other classes stay empty.
// The stable flags say a classifier would call its reading final.
struct Detection {
    ObjectClass objectClass = ObjectClass::Vehicle;
    std::int32_t trackId = 0;
    Rect<float> box;
    float score = 0;

    // Plates.
    std::string plateString;
    float stringScore = 0;
    std::string region;
    float regionScore = 0;
    bool stringStable = false;
    bool regionStable = false;

    // Vehicles.
    std::string label;
    std::string makeModel;
    float makeModelScore = 0;
    std::string color;
    float colorScore = 0;
    bool makeModelStable = false;
    bool colorStable = false;

    // Faces.
    float age = 0;
    float ageScore = 0;
    bool ageStable = false;
    std::string gender;
    float genderScore = 0;
    bool genderStable = false;
    float faceScore = 0;

    bool operator==(const Detection&) const = default;
};

// An optional attribute of one class: its key in files and scenes, and the
// Detection member that holds it (a text, a number or a flag).
struct Attribute {
    const char* key;
    ObjectClass objectClass;
    std::variant<std::string Detection::*, float Detection::*, bool Detection::*> member;
};

// Every optional attribute, in the order files list them: the one table the
// reader, the writer and the sample tool share. A vehicle's required
// "label" is not among them.
inline constexpr Attribute kAttributes[] = {
    {"string", ObjectClass::Plate, &Detection::plateString},
    {"stringScore", ObjectClass::Plate, &Detection::stringScore},
    {"stringStable", ObjectClass::Plate, &Detection::stringStable},
    {"region", ObjectClass::Plate, &Detection::region},
    {"regionScore", ObjectClass::Plate, &Detection::regionScore},
    {"regionStable", ObjectClass::Plate, &Detection::regionStable},
    {"makeModel", ObjectClass::Vehicle, &Detection::makeModel},
    {"makeModelScore", ObjectClass::Vehicle, &Detection::makeModelScore},
    {"makeModelStable", ObjectClass::Vehicle, &Detection::makeModelStable},
    {"color", ObjectClass::Vehicle, &Detection::color},
    {"colorScore", ObjectClass::Vehicle, &Detection::colorScore},
    {"colorStable", ObjectClass::Vehicle, &Detection::colorStable},
    {"age", ObjectClass::Face, &Detection::age},
    {"ageScore", ObjectClass::Face, &Detection::ageScore},
    {"ageStable", ObjectClass::Face, &Detection::ageStable},
    {"gender", ObjectClass::Face, &Detection::gender},
    {"genderScore", ObjectClass::Face, &Detection::genderScore},
    {"genderStable", ObjectClass::Face, &Detection::genderStable},
    {"faceScore", ObjectClass::Face, &Detection::faceScore},
};

struct Annotations {
    // Frame index n is the frame shown at n / fps seconds.
    double fps = 0;
    // Frames of the video, annotated or not; a looping source wraps after them.
    std::int64_t frameCount = 0;
    // Frame index -> its detections in file order; frames without any may be absent.
    std::map<std::int64_t, std::vector<Detection>> frames;

    bool operator==(const Annotations&) const = default;
};

// Where the annotations of a video live: "<video path>.annotations.json".
std::string annotationPathFor(const std::string& videoPath);

// Strict readers: unknown keys, keys of another class, missing required keys,
// wrong kinds and out-of-range values throw kvo::Exception naming `origin`
// (or the path) and the frame and object at fault.
Annotations parse(const std::string& jsonText, const std::string& origin);
Annotations load(const std::string& path);

// The JSON text `parse` reads back as `annotations`; throws kvo::Exception
// for values it could not hold (non-finite numbers, a frame out of range).
std::string format(const Annotations& annotations);
// Writes beside `path`, then renames over it. Throws kvo::Exception.
void save(const std::string& path, const Annotations& annotations);

}  // namespace kvo::annotations
