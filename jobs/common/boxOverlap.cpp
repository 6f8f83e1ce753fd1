// How much of one box lies inside another.
#include "jobs/common/boxOverlap.h"

#include <algorithm>

// The share is the overlap area divided by inner's own area, so it runs from 0 to 1.
float shareInside(const kvo::Rect<float>& inner, const kvo::Rect<float>& outer) {
    const float innerArea = inner.width * inner.height;
    // Written as a negated greater-than so a NaN area also returns 0. It also keeps the division
    // below from ever dividing by zero.
    if (!(innerArea > 0.0f)) return 0.0f;
    // Overlap along x: inner 0..10 and outer 5..20 give min(10,20) - max(0,5) = 5. A value of zero
    // or below means the boxes miss each other on this axis.
    const float width = std::min(inner.x + inner.width, outer.x + outer.width) - std::max(inner.x, outer.x);
    const float height = std::min(inner.y + inner.height, outer.y + outer.height) - std::max(inner.y, outer.y);
    const float intersection = (width > 0.0f && height > 0.0f) ? width * height : 0.0f;
    return intersection / innerArea;
}
