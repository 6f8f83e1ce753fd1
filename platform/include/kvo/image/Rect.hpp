// An axis-aligned box.
#pragma once

namespace kvo {

// An axis-aligned box: top-left corner and size, in pixels.
template <class T>
struct Rect {
    T x{};
    T y{};
    T width{};
    T height{};

    bool operator==(const Rect&) const = default;
};

}  // namespace kvo
