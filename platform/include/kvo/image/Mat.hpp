// The shared-pixel BGR image handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kvo/image/Rect.hpp"

namespace kvo {

// A 3-channel 8-bit image, BGR byte order, rows stored top to bottom.
// A handle: copies share the pixels (reference counted); clone() and crop()
// make images with buffers of their own. Constness is shallow, as for any
// shared handle: a const Mat still exposes its pixels for writing.
class Mat {
public:
    static constexpr int kChannels = 3;

    Mat() = default;
    // Black image; throws kvo::Exception on negative sizes.
    Mat(int rows, int cols);

    // Copies rows x cols BGR pixels from `pixels`, whose rows are `step` bytes apart.
    static Mat copyOf(int rows, int cols, const std::uint8_t* pixels, std::size_t step);

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int channels() const { return kChannels; }
    // Bytes from one row to the next.
    std::size_t step() const { return step_; }
    bool empty() const { return rows_ == 0 || cols_ == 0; }

    std::uint8_t* data() const { return data_; }
    std::uint8_t* ptr(int row) const { return data_ + static_cast<std::size_t>(row) * step_; }

    Mat clone() const;
    // The part of the image under `box` (widened to whole pixels, clipped to
    // the image) in a buffer of its own, so keeping it never pins this image.
    // A box outside the image gives an empty Mat.
    Mat crop(const Rect<float>& box) const;

private:
    std::shared_ptr<std::uint8_t[]> buffer_;
    std::uint8_t* data_ = nullptr;
    int rows_ = 0;
    int cols_ = 0;
    std::size_t step_ = 0;
};

}  // namespace kvo
