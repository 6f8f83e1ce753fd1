// Frame buffers used again once no image holds them.
#pragma once

#include <cstddef>
#include <memory>

#include "kvo/image/Mat.hpp"

namespace kvo {

// Hands out images for a source to overwrite frame after frame, without
// allocating or clearing a buffer per frame. A buffer goes back to the pool
// only when the last handle to it (a reader, a queue, a thumbnail writer, on
// any thread) lets go, so a frame someone still holds is never overwritten.
// Buffers of a size the pool no longer hands out are freed, as are those
// beyond `maxIdle` waiting. Images outlive the pool safely.
class FramePool {
public:
    explicit FramePool(std::size_t maxIdle = 4);

    // A rows x cols image whose pixels are unspecified (an earlier frame's, or
    // never written): the caller writes all of them. Throws kvo::Exception on
    // negative sizes; std::bad_alloc. Any thread.
    Mat take(int rows, int cols);

    // Buffers waiting to be taken again. Any thread.
    std::size_t idle() const;

private:
    struct Shelf;
    std::shared_ptr<Shelf> shelf_;
};

}  // namespace kvo
