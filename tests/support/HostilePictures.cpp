// Pictures made to be hostile, written at test time.
#include "tests/support/HostilePictures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexa::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

void putBig32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    putBig32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBig32(out, crc32(out.data() + start, out.size() - start));
}

}  // namespace

std::vector<std::uint8_t> pngBomb(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                  std::uint8_t colourType) {
    Bytes header;
    putBig32(header, width);
    putBig32(header, height);
    header.insert(header.end(), {depth, colourType, 0, 0, 0});
    // One stored (uncompressed) deflate block of zeros, then its Adler-32.
    constexpr std::uint16_t kStored = 4096;
    Bytes zlib = {0x78,
                  0x01,
                  0x01,
                  kStored & 0xff,
                  kStored >> 8,
                  static_cast<std::uint8_t>(~kStored & 0xff),
                  static_cast<std::uint8_t>((~kStored >> 8) & 0xff)};
    zlib.resize(zlib.size() + kStored, 0);
    putBig32(zlib, (std::uint32_t{kStored} % 65521u) << 16 | 1u);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    pngChunk(png, "IHDR", header);
    pngChunk(png, "IDAT", zlib);
    pngChunk(png, "IEND", {});
    return png;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vexa::test
