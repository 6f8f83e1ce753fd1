// Decoded frames copied with streaming stores, for another core to read.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace kvo::ffmpeg {

// Whether this build writes with streaming stores; without them a copy
// gains nothing and costs its time.
#if defined(__SSE2__)
inline constexpr bool kStreamingStores = true;
#else
inline constexpr bool kStreamingStores = false;
#endif

// Copies `bytes` from `from` to `to`, whose address is a multiple of 16,
// with streaming stores where there are; the caller fences (streamFence)
// before another thread reads `to`.
void streamBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) noexcept;
// Orders the streaming stores before the stores that follow (a lock's release).
void streamFence() noexcept;

// Copies decoded frames into buffers of its own (rows 64-byte aligned)
// with streaming stores. A decoder writes each frame into a buffer it used a
// frame or two before, still in its own cache; once another core has read
// that buffer, each of those writes waits for the other core to let go of
// the line. Converting from a copy keeps the decoder's buffers in its own
// cache, and streaming stores write the copy to memory without fetching the
// lines first. Used on one thread at a time.
class FrameCopier {
public:
    FrameCopier() = default;
    ~FrameCopier();

    FrameCopier(const FrameCopier&) = delete;
    FrameCopier& operator=(const FrameCopier&) = delete;

    // Copies `from`'s pixels and properties into `to`, which is blank; false
    // (nothing done) for formats it leaves alone: paletted and hardware
    // frames. Throws std::bad_alloc.
    bool copy(const AVFrame& from, AVFrame& to);

private:
    AVBufferPool* pool_ = nullptr;  // of buffers of `poolBytes_`
    std::size_t poolBytes_ = 0;
};

}  // namespace kvo::ffmpeg
