// A box cut down to the pixels of an image.
#pragma once

#include <algorithm>
#include <optional>

#include "kvo/image/Mat.hpp"
#include "kvo/image/Rect.hpp"

namespace kvo::nodes {

// The part of `box` inside the image; nothing when no pixel of it is.
inline std::optional<Rect<float>> clipToImage(const Rect<float>& box, const Mat& image) {
    const float left = std::max(box.x, 0.0f);
    const float top = std::max(box.y, 0.0f);
    const float right = std::min(box.x + box.width, static_cast<float>(image.cols()));
    const float bottom = std::min(box.y + box.height, static_cast<float>(image.rows()));
    if (!(right > left && bottom > top)) return std::nullopt;
    return Rect<float>{left, top, right - left, bottom - top};
}

}  // namespace kvo::nodes
