// The largest picture or video frame the readers decode.
#include "kvo/videoio/pictureLimits.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

namespace kvo::ffmpeg {

namespace {

// Set once at start-up and read by every reader as it opens.
std::atomic<std::int64_t> maxPixels{PictureLimits{}.maxPixels};
std::atomic<int> maxSide{PictureLimits{}.maxSide};

}  // namespace

void setPictureLimits(const PictureLimits& limits) noexcept {
    maxPixels = std::max<std::int64_t>(1, limits.maxPixels);
    maxSide = std::max(1, limits.maxSide);
}

PictureLimits pictureLimits() noexcept { return {maxPixels, maxSide}; }

bool fitsPictureLimits(std::int64_t width, std::int64_t height, const PictureLimits& limits) noexcept {
    // Both sides are at most maxSide before they are multiplied, so the product cannot overflow.
    return width <= limits.maxSide && height <= limits.maxSide && width * height <= limits.maxPixels;
}

std::int64_t decodedByteLimit(const PictureLimits& limits) noexcept {
    constexpr std::int64_t kBytesPerPixel = 4;
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    return limits.maxPixels > kMost / kBytesPerPixel ? kMost : limits.maxPixels * kBytesPerPixel;
}

}  // namespace kvo::ffmpeg
