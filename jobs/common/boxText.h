// Boxes as the text of the "box" and "boxatbestframe" keys.
#pragma once

#include <string>

#include "kvo/image/Rect.hpp"

// "[x,y,w,h]", each "%f" of the value widened to double. Never throws but bad_alloc.
std::string boxToString(const kvo::Rect<float>& box);
