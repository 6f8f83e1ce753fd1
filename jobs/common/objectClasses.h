// The object classes the detection pipelines track, and their stream names.
#pragma once

#include <string>

enum class ObjectClass { LP, Vehicle, Person, Face };

// In the order the pipelines list their streams.
inline constexpr ObjectClass kObjectClasses[] = {ObjectClass::LP, ObjectClass::Vehicle, ObjectClass::Person,
                                                 ObjectClass::Face};

// "LP", "Vehicle", "Person", "Face": the suffix of the class's pipeline
// streams and its name in logs; "?" for a value outside the enum.
const char* objectClassName(ObjectClass kind);

// The class's pipeline stream `base`, e.g. "trackIDs" + "LP".
std::string classStream(const std::string& base, ObjectClass kind);
