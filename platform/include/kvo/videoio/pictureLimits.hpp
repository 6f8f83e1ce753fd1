// The largest picture or video frame the readers decode.
#pragma once

#include <cstdint>

namespace kvo::ffmpeg {

// A picture or frame passes when neither side exceeds maxSide and its pixels
// do not exceed maxPixels. The defaults fit the photographs of today's
// cameras and phones in their usual modes and every video size in use, and
// keep a decoded picture to a few hundred megabytes.
struct PictureLimits {
    std::int64_t maxPixels = 100'000'000;
    int maxSide = 32768;
};

// Sets the limits that readers opened afterwards apply, process-wide; values
// below 1 count as 1. Meant for start-up. Any thread.
void setPictureLimits(const PictureLimits& limits) noexcept;

// The limits in force. Any thread.
PictureLimits pictureLimits() noexcept;

// Whether a width x height picture passes `limits`.
bool fitsPictureLimits(std::int64_t width, std::int64_t height, const PictureLimits& limits) noexcept;

// Bytes a decoded picture may take: four a pixel of the largest picture the
// limits pass, as an 8-bit picture with alpha takes. A picture of more bytes a
// pixel (16 bits a sample) is held to fewer pixels; the decoder's frame, not
// only its pixel count, is what a worker holds. Pure; any thread.
std::int64_t decodedByteLimit(const PictureLimits& limits) noexcept;

// The most bytes a pixel any decoder's frame takes (16-bit samples with alpha).
inline constexpr std::int64_t kWidestPixelBytes = 8;

}  // namespace kvo::ffmpeg
