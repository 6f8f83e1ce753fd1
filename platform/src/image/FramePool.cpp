// Frame buffers handed out again when their last image lets go.
#include "kvo/image/FramePool.hpp"

#include <mutex>
#include <vector>

#include "kvo/core/Exception.hpp"

namespace kvo {

// Shared with every buffer handed out, so a buffer let go after the pool is
// gone still finds a place to return to (and is freed with it).
struct FramePool::Shelf {
    const std::size_t maxIdle;
    mutable std::mutex mutex;
    std::size_t bytes = 0;  // of the buffers take() hands out now
    std::vector<std::unique_ptr<std::uint8_t[]>> idle;

    explicit Shelf(std::size_t max) : maxIdle(max) {}

    // The deleter of every handed-out buffer; runs on the thread whose handle was the last.
    void giveBack(std::uint8_t* buffer, std::size_t size) noexcept {
        std::unique_ptr<std::uint8_t[]> owned(buffer);
        std::lock_guard lock(mutex);
        if (size != bytes || idle.size() >= maxIdle) return;
        try {
            idle.push_back(std::move(owned));
        } catch (...) {
            // No room to keep it: freeing it is as good.
        }
    }
};

FramePool::FramePool(std::size_t maxIdle) : shelf_(std::make_shared<Shelf>(maxIdle)) {}

Mat FramePool::take(int rows, int cols) {
    if (rows < 0 || cols < 0) throw Exception("FramePool: negative size");
    if (rows == 0 || cols == 0) return Mat();
    const std::size_t size = Mat::bufferBytes(rows, cols);
    std::unique_ptr<std::uint8_t[]> buffer;
    {
        std::lock_guard lock(shelf_->mutex);
        if (shelf_->bytes != size) {
            shelf_->idle.clear();
            shelf_->bytes = size;
        }
        if (!shelf_->idle.empty()) {
            buffer = std::move(shelf_->idle.back());
            shelf_->idle.pop_back();
        }
    }
    if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    // Should the control block fail to allocate, the deleter takes the buffer back.
    std::shared_ptr<std::uint8_t[]> shared(
        buffer.release(), [shelf = shelf_, size](std::uint8_t* b) noexcept { shelf->giveBack(b, size); });
    return Mat(std::move(shared), rows, cols);
}

std::size_t FramePool::idle() const {
    std::lock_guard lock(shelf_->mutex);
    return shelf_->idle.size();
}

}  // namespace kvo
