// How much of one box lies inside another.
#pragma once

#include "kvo/image/Rect.hpp"

// The share of `inner`'s area (width times height) that lies inside `outer`,
// computed in float; 0 when `inner` has no positive area (zero, negative or
// NaN), so a degenerate box never counts as inside. Never throws.
float shareInside(const kvo::Rect<float>& inner, const kvo::Rect<float>& outer);
