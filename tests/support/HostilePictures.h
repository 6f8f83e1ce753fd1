// Pictures made to be hostile, written at test time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::test {

// The bytes of a PNG that declares width x height (`depth` bits a sample,
// PNG colour type `colourType`) but holds only a few kilobytes of zero rows:
// small on disk, gigabytes once decoded. Chunk checksums are right.
std::vector<std::uint8_t> pngBomb(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                  std::uint8_t colourType);

// The bytes of a whole PNG of width x height black pixels, as pngBomb takes
// its depth and colour type (0 grey, 2 RGB, 4 grey and alpha, 6 RGBA).
std::vector<std::uint8_t> pngPicture(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                     std::uint8_t colourType);

// The bytes of a 24-bit BMP that declares width x height (a negative height:
// stored top-down) but holds only a few kilobytes of pixels.
std::vector<std::uint8_t> bmpBomb(std::int32_t width, std::int32_t height);

// The bytes of a GIF whose screen and one frame declare width x height, with
// a few bytes of image data.
std::vector<std::uint8_t> gifBomb(std::uint16_t width, std::uint16_t height);

// The bytes of a small baseline JPEG whose frame header claims width x
// height; with `padded`, followed by as many zero bytes as the decoder wants
// before it believes the claim, otherwise cut off after its few real bytes.
std::vector<std::uint8_t> jpegBomb(std::uint16_t width, std::uint16_t height, bool padded);

// Writes `bytes` to `path`. Throws std::runtime_error on failure.
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The bytes of the file at `path`.
std::vector<std::uint8_t> readBytes(const std::string& path);

}  // namespace vexa::test
