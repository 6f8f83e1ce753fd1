// Track scores: how a new reading compares with a stored one, and how payloads write them.
#pragma once

#include <nlohmann/json.hpp>

// Strictly greater; a NaN candidate never wins, and a stored NaN loses to any
// number, so one NaN reading cannot freeze a track. Never throws.
bool scoreBeats(float candidate, float stored);

// The score widened to double, or JSON null when it is infinite or not a
// number. Never throws but bad_alloc.
nlohmann::json scoreJson(float score);
