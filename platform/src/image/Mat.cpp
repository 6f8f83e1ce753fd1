// Image buffers: allocation, copies and crops.
#include "kvo/image/Mat.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kvo/core/Exception.hpp"

namespace kvo {

namespace {

// Vectorised converters (the video decoder's colour conversion) may store a
// few bytes past the last pixel; the tail keeps those stores inside the buffer.
constexpr std::size_t kTailPadding = 64;

}  // namespace

Mat::Mat(int rows, int cols) {
    if (rows < 0 || cols < 0) throw Exception("Mat: negative size");
    if (rows == 0 || cols == 0) return;
    *this = Mat(std::make_shared<std::uint8_t[]>(bufferBytes(rows, cols)), rows, cols);
}

Mat::Mat(std::shared_ptr<std::uint8_t[]> buffer, int rows, int cols) {
    if (rows == 0 || cols == 0) return;
    buffer_ = std::move(buffer);
    data_ = buffer_.get();
    rows_ = rows;
    cols_ = cols;
    step_ = static_cast<std::size_t>(cols) * kChannels;
}

std::size_t Mat::bufferBytes(int rows, int cols) {
    return static_cast<std::size_t>(cols) * kChannels * static_cast<std::size_t>(rows) + kTailPadding;
}

Mat Mat::copyOf(int rows, int cols, const std::uint8_t* pixels, std::size_t step) {
    if (rows < 0 || cols < 0) throw Exception("Mat: negative size");
    // Every pixel is copied over, so the buffer is not cleared first.
    Mat out(rows == 0 || cols == 0 ? nullptr : std::make_shared_for_overwrite<std::uint8_t[]>(bufferBytes(rows, cols)),
            rows, cols);
    for (int r = 0; r < out.rows_; ++r) {
        std::memcpy(out.ptr(r), pixels + static_cast<std::size_t>(r) * step, out.step_);
    }
    return out;
}

Mat Mat::clone() const { return copyOf(rows_, cols_, data_, step_); }

Mat Mat::crop(const Rect<float>& box) const {
    if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width) || !std::isfinite(box.height)) {
        return Mat();
    }
    // Doubles hold every int exactly, so the clipping below cannot overflow.
    const double left = std::max(0.0, std::floor(static_cast<double>(box.x)));
    const double top = std::max(0.0, std::floor(static_cast<double>(box.y)));
    const double right = std::min<double>(cols_, std::ceil(static_cast<double>(box.x) + box.width));
    const double bottom = std::min<double>(rows_, std::ceil(static_cast<double>(box.y) + box.height));
    if (!(right > left && bottom > top)) return Mat();
    const int x = static_cast<int>(left);
    const int y = static_cast<int>(top);
    return copyOf(static_cast<int>(bottom) - y, static_cast<int>(right) - x,
                  ptr(y) + static_cast<std::size_t>(x) * kChannels, step_);
}

}  // namespace kvo
