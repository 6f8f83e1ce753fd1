// The three-case rule that keeps the best value of one classified attribute.
#pragma once

#include <string>

#include "jobs/common/scores.h"

// Which case of the rule changed the stored attribute, if any.
enum class AttributeUpdate {
    None,            // kept as it was
    StableBetter,    // stable, replaced by a stable reading of higher score
    NewlyStable,     // first stable reading, whatever its score
    UnstableBetter,  // unstable, replaced by an unstable reading of higher score
};

// An unstable reading must score more than this to replace the stored one.
inline constexpr float kAttributeScoreMin = 0.001f;

// The rule's decision for a reading (score, stable) against the stored
// (storedScore, storedStable). A stable attribute never becomes unstable and
// then takes only a stable reading of strictly higher score; a stored score
// that is not a number loses to any number (scoreBeats). Never throws.
AttributeUpdate attributeRule(float score, bool stable, float storedScore, bool storedStable);

// One stored attribute of a track: value, score and stable flag.
template <class Value>
struct AttributeSlot {
    Value& value;
    float& score;
    bool& stable;
};

// Applies attributeRule to `slot`: on an update stores the value and score
// and sets the flag for a stable reading. Returns the case. Never throws but
// what copying the value throws.
template <class Value>
AttributeUpdate applyAttributeRule(AttributeSlot<Value> slot, const Value& value, float score, bool stable) {
    const AttributeUpdate update = attributeRule(score, stable, slot.score, slot.stable);
    if (update == AttributeUpdate::None) return update;
    slot.value = value;
    slot.score = score;
    slot.stable = slot.stable || stable;
    return update;
}
