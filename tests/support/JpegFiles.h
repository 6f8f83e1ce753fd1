// What a written JPEG file holds, read back with the JPEG library.
#pragma once

#include <turbojpeg.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace vexa::test {

// The bytes of a complete JPEG file (start and end markers), or nothing.
inline std::optional<std::vector<unsigned char>> jpegBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[bytes.size() - 2] != 0xFF ||
        bytes[bytes.size() - 1] != 0xD9) {
        return std::nullopt;
    }
    return bytes;
}

// Width and height of a complete JPEG file, or nothing. Links TURBOJPEG.
inline std::optional<std::pair<int, int>> jpegSize(const std::filesystem::path& path) {
    const auto bytes = jpegBytes(path);
    if (!bytes) return std::nullopt;
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const int rc =
        tjDecompressHeader3(handle, bytes->data(), bytes->size(), &width, &height, &subsampling, &colorspace);
    tjDestroy(handle);
    if (rc != 0) return std::nullopt;
    return std::make_pair(width, height);
}

// Blue, green and red of the centre pixel of a complete JPEG file, or nothing. Links TURBOJPEG.
inline std::optional<std::array<int, 3>> jpegCentreBGR(const std::filesystem::path& path) {
    const auto size = jpegSize(path);
    if (!size) return std::nullopt;
    const auto [width, height] = *size;
    const auto bytes = jpegBytes(path);
    std::vector<unsigned char> bgr(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    tjhandle handle = tjInitDecompress();
    const int rc = tjDecompress2(handle, bytes->data(), bytes->size(), bgr.data(), width, 0, height, TJPF_BGR, 0);
    tjDestroy(handle);
    if (rc != 0) return std::nullopt;
    const std::size_t centre =
        (static_cast<std::size_t>(height / 2) * static_cast<std::size_t>(width) + static_cast<std::size_t>(width / 2)) *
        3;
    return std::array<int, 3>{bgr[centre], bgr[centre + 1], bgr[centre + 2]};
}

}  // namespace vexa::test
