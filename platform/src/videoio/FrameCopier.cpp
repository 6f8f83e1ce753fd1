// Decoded frames copied with streaming stores, for another core to read.
#include "videoio/FrameCopier.hpp"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvo::ffmpeg {

namespace {

// Strides are rounded up to this, so every row starts at a multiple of 64 bytes from the buffer's
// start.
constexpr std::ptrdiff_t kRowAlign = 64;

}  // namespace

// Copies in 64-byte blocks of four 16-byte streaming stores, then single 16-byte stores, then
// memcpy for the rest; 100 bytes go as one block, two stores and a 4-byte memcpy. Without SSE2 it
// is one memcpy.
void streamBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) noexcept {
    std::size_t done = 0;
#if defined(__SSE2__)
    for (; done + 64 <= bytes; done += 64) {
        for (std::size_t at = done; at < done + 64; at += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + at),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
        }
    }
    for (; done + 16 <= bytes; done += 16) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done)));
    }
#endif
    std::memcpy(to + done, from + done, bytes - done);
}

void streamFence() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

FrameCopier::~FrameCopier() { av_buffer_pool_uninit(&pool_); }

bool FrameCopier::copy(const AVFrame& from, AVFrame& to) {
    const auto format = static_cast<AVPixelFormat>(from.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // Paletted and hardware frames are not plain planes of pixels, so they are left for the caller
    // to move by reference.
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) != 0) return false;
    int rowBytes[4] = {};
    if (av_image_fill_linesizes(rowBytes, format, from.width) < 0) return false;
    std::ptrdiff_t strides[4] = {};
    // For example, 1920 row bytes stay 1920 and 1000 become 1024.
    for (int p = 0; p < 4; ++p) strides[p] = (rowBytes[p] + kRowAlign - 1) / kRowAlign * kRowAlign;
    std::size_t planeBytes[4] = {};
    if (av_image_fill_plane_sizes(planeBytes, format, from.height, strides) < 0) return false;
    std::size_t total = 0;
    for (const std::size_t bytes : planeBytes) total += bytes;
    if (total == 0) return false;

    // A new size needs a new pool; poolBytes_ is zeroed first so a failed init leaves no stale
    // size behind.
    if (total != poolBytes_) {
        // Buffers still out are freed when they come back.
        av_buffer_pool_uninit(&pool_);
        poolBytes_ = 0;
        pool_ = av_buffer_pool_init(total, av_buffer_alloc);
        if (!pool_) throw std::bad_alloc();
        poolBytes_ = total;
    }
    AVBufferRef* buffer = av_buffer_pool_get(pool_);
    if (!buffer) throw std::bad_alloc();
    // On failure `to` is unreferenced back to blank and the buffer goes back to the pool.
    if (av_frame_copy_props(&to, &from) < 0) {
        av_frame_unref(&to);
        av_buffer_unref(&buffer);
        throw std::bad_alloc();
    }
    to.format = from.format;
    to.width = from.width;
    to.height = from.height;
    // One buffer holds all the planes back to back and keeps them alive through buf[0].
    to.buf[0] = buffer;
    std::uint8_t* plane = buffer->data;
    for (int p = 0; p < 4 && planeBytes[p] > 0; ++p) {
        to.data[p] = plane;
        to.linesize[p] = static_cast<int>(strides[p]);
        // planeBytes already counts a subsampled plane's fewer rows, so dividing by the stride
        // gives its row count.
        const std::size_t rows = planeBytes[p] / static_cast<std::size_t>(strides[p]);
        for (std::size_t row = 0; row < rows; ++row) {
            // Only the row's pixel bytes are copied; the padding up to the stride stays unwritten.
            streamBytes(plane + row * static_cast<std::size_t>(strides[p]),
                        from.data[p] + static_cast<std::ptrdiff_t>(row) * from.linesize[p],
                        static_cast<std::size_t>(rowBytes[p]));
        }
        plane += planeBytes[p];
    }
    // Fences once for all the rows, so the lock released after start() publishes the copy to the
    // converting thread.
    streamFence();
    return true;
}

}  // namespace kvo::ffmpeg
