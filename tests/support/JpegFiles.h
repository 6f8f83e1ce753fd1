// What a written JPEG file holds, read back with the JPEG library.
#pragma once

#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace vexa::test {

// Width and height of a complete JPEG file, or nothing. Links TURBOJPEG.
inline std::optional<std::pair<int, int>> jpegSize(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[bytes.size() - 2] != 0xFF ||
        bytes[bytes.size() - 1] != 0xD9) {
        return std::nullopt;
    }
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const int rc = tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace);
    tjDestroy(handle);
    if (rc != 0) return std::nullopt;
    return std::make_pair(width, height);
}

}  // namespace vexa::test
