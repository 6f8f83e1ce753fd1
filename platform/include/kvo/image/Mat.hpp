// The shared-pixel BGR image handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kvo/core/Rational.hpp"
#include "kvo/image/Rect.hpp"

namespace kvo {

// Where a decoded frame came from: the source as its decoder was given it
// (a file path or a stream address) and the frame's exact time in it. Lets a
// node that is handed the frame later, with nothing else, find what is known
// about that frame (the stand-in analytics find its annotations this way).
struct FrameOrigin {
    std::string source;
    Rational timestamp;

    bool operator==(const FrameOrigin&) const = default;
};

// A 3-channel 8-bit image, BGR byte order, rows stored top to bottom.
// A handle: copies share the pixels (reference counted); clone() and crop()
// make images with buffers of their own. Constness is shallow, as for any
// shared handle: a const Mat still exposes its pixels for writing.
//
// A handle may carry the FrameOrigin of the decoded frame its pixels are.
// The origin is immutable and shared: copies of the handle carry the same
// one. clone() and crop() carry none, since their pixels are a new image
// that a node may change.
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

    // The origin of the frame these pixels are, or null; see FrameOrigin.
    // Any thread may read it while no thread assigns to this handle.
    const std::shared_ptr<const FrameOrigin>& origin() const { return origin_; }
    // Gives this handle (and the copies made from it afterwards) `origin`;
    // copies made before keep theirs. Set by the source that decoded the frame.
    void setOrigin(FrameOrigin origin) { origin_ = std::make_shared<const FrameOrigin>(std::move(origin)); }

    Mat clone() const;
    // The part of the image under `box` (widened to whole pixels, clipped to
    // the image) in a buffer of its own, so keeping it never pins this image.
    // A box outside the image gives an empty Mat.
    Mat crop(const Rect<float>& box) const;

private:
    friend class FramePool;

    // Bytes a rows x cols buffer takes, padding included.
    static std::size_t bufferBytes(int rows, int cols);
    // Over `buffer`, which holds bufferBytes(rows, cols) bytes; sizes are not negative.
    Mat(std::shared_ptr<std::uint8_t[]> buffer, int rows, int cols);

    std::shared_ptr<std::uint8_t[]> buffer_;
    std::uint8_t* data_ = nullptr;
    int rows_ = 0;
    int cols_ = 0;
    std::size_t step_ = 0;
    std::shared_ptr<const FrameOrigin> origin_;
};

}  // namespace kvo
