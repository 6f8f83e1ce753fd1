// The object classes the detection pipelines track, and their stream names.
#include "jobs/common/objectClasses.h"

const char* objectClassName(ObjectClass kind) {
    switch (kind) {
        case ObjectClass::LP: return "LP";
        case ObjectClass::Vehicle: return "Vehicle";
        case ObjectClass::Person: return "Person";
        case ObjectClass::Face: return "Face";
    }
    return "?";
}

std::string classStream(const std::string& base, ObjectClass kind) { return base + objectClassName(kind); }
