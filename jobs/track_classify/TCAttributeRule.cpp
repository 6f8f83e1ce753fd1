// The three-case attribute rule.
#include "jobs/track_classify/TCAttributeRule.h"

AttributeUpdate attributeRule(float score, bool stable, float storedScore, bool storedStable) {
    // A stable attribute accepts only a stable reading that scores strictly higher.
    if (storedStable)
        return (stable && scoreBeats(score, storedScore)) ? AttributeUpdate::StableBetter : AttributeUpdate::None;
    if (stable) return AttributeUpdate::NewlyStable;
    // For example, an unstable reading of 0.0005 never replaces the stored value, because it must
    // also beat kAttributeScoreMin.
    return (scoreBeats(score, kAttributeScoreMin) && scoreBeats(score, storedScore)) ? AttributeUpdate::UnstableBetter
                                                                                     : AttributeUpdate::None;
}
