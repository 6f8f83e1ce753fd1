// Which licence plate of a frame belongs to a car.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "jobs/track_classify/TCTrackedObject.h"

// Share of a plate box that must lie inside the vehicle box (strictly more).
inline constexpr float kOverlapMin = 0.9f;

// The stored frame with timestamp `t`, searched from the newest, so that of
// two frames with one timestamp the current (later) one is found; null when
// none. Never throws.
const TrackedFrame* findTrackedFrame(const std::vector<std::shared_ptr<TrackedFrame>>& frames, std::int64_t t);

// Offers `vehicle` every plate of `frame` whose text changed at `t` (a better
// or a newly stable reading), scores above 0 and has at least 2 characters,
// and whose box lies more than
// kOverlapMin inside the vehicle's box of that frame; a plate replaces the
// associated one only with a strictly higher overlap plus text score, so the
// first of equal plates stays. Returns true when the association changed;
// false (logged) also when the vehicle has no box in `frame`. Logs under
// "PplnWrapTrackObjectsClassify.updateTracksCar". Reader thread; never throws
// but bad_alloc.
bool associatePlate(TrackedObject& vehicle, std::int64_t t, const TrackedFrame& frame,
                    const std::map<std::int32_t, std::shared_ptr<TrackedObject>>& store);
