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

}  // namespace kvo::ffmpeg
