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

// Writes `bytes` to `path`. Throws std::runtime_error on failure.
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The bytes of the file at `path`.
std::vector<std::uint8_t> readBytes(const std::string& path);

}  // namespace vexa::test
