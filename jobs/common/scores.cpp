// Track scores: comparison and JSON form.
#include "jobs/common/scores.h"

#include <cmath>

bool scoreBeats(float candidate, float stored) {
    // Tested first, because otherwise a NaN candidate against a NaN stored score would win through
    // the isnan(stored) branch.
    if (std::isnan(candidate)) return false;
    return std::isnan(stored) || candidate > stored;
}

nlohmann::json scoreJson(float score) {
    if (!std::isfinite(score)) return nullptr;
    return static_cast<double>(score);
}
