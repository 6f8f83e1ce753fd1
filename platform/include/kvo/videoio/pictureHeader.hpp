// The size a still picture's header declares, read before any decoder sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kvo::ffmpeg {

struct DeclaredSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const DeclaredSize&) const = default;
};

// Bytes from the start of a file that hold the size of any PNG, BMP or GIF
// and of a JPEG whose frame header follows segments of this much in all.
inline constexpr std::size_t kPictureHeadBytes = 1024 * 1024;

// The width and height declared by the PNG, JPEG, BMP or GIF picture that
// `head` (the first bytes of a file) begins; a BMP stored top-down counts
// its height as positive. Nothing when `head` begins none of these, ends
// before the size, or declares none (a JPEG whose height comes later). Pure;
// any thread.
std::optional<DeclaredSize> declaredPictureSize(std::span<const std::uint8_t> head);

}  // namespace kvo::ffmpeg
