// The identification result document built from the pipeline's ids and scores.
#include <algorithm>
#include <cmath>

#include "jobs/face/PplnWrapRecoFace.h"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

void PplnWrapRecoFace::jsonifyResult(nlohmann::json& result, const std::vector<std::int32_t>& ids,
                                     const std::vector<float>& scores) {
    if (ids.size() != scores.size()) {
        KVO_LOG_ERROR(kLogger, "PplnWrapRecoFace.jsonifyResult: ids.size=" << ids.size() << " differs from scores.size="
                                                                           << scores.size() << ", extra ones dropped");
    }
    // A result that is not an object is replaced by one; an object keeps its other keys, and only
    // "faces" is replaced.
    if (!result.is_object()) result = nlohmann::json::object();
    nlohmann::json& faces = result["faces"] = nlohmann::json::array();
    // With three ids and two scores, count is 2: two faces are written and the third id is
    // dropped.
    const std::size_t count = std::min(ids.size(), scores.size());
    for (std::size_t i = 0; i < count; ++i) {
        // The float score is widened to double; NaN or an infinity becomes null in the entry.
        const double score = scores[i];
        faces.push_back(
            nlohmann::json{{"id", ids[i]}, {"score", std::isfinite(score) ? nlohmann::json(score) : nlohmann::json()}});
    }
}
