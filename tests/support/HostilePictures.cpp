// Pictures made to be hostile, written at test time.
#include "tests/support/HostilePictures.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "kvo/videoio/writeImage.hpp"
#include "tests/support/TestMedia.h"

namespace vexa::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low bytes of value, least significant first.
void putLittle(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Writes all four bytes, most significant first.
void putBig32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Bitwise checksum: 0u - (crc & 1u) is all ones only when the low bit is set, so the constant is
// mixed in just then; it starts all ones and ends inverted.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    // The length counts only the data; the checksum covers the type and data from start.
    putBig32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBig32(out, crc32(out.data() + start, out.size() - start));
}

// A PNG of `zeroBytes` of zero rows in stored (uncompressed) deflate blocks.
Bytes pngOfZeros(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colourType,
                 std::uint32_t zeroBytes) {
    Bytes header;
    putBig32(header, width);
    putBig32(header, height);
    header.insert(header.end(), {depth, colourType, 0, 0, 0});
    Bytes zlib = {0x78, 0x01};
    std::uint32_t left = zeroBytes;
    // The loop runs at least once, so zero bytes still make one final empty block; each block
    // holds at most 65535, so 70000 bytes become 65535 then a final 4465.
    do {
        const auto block = static_cast<std::uint16_t>(std::min<std::uint32_t>(left, 0xffff));
        left -= block;
        // Each block header is the final flag, then the length low byte first, then its
        // complement.
        zlib.insert(zlib.end(), {static_cast<std::uint8_t>(left == 0 ? 1 : 0), static_cast<std::uint8_t>(block & 0xff),
                                 static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(~block & 0xff),
                                 static_cast<std::uint8_t>((~block >> 8) & 0xff)});
        zlib.resize(zlib.size() + block, 0);
    } while (left > 0);
    // Adler-32 of zeros: the first sum stays 1, the second counts them.
    putBig32(zlib, (zeroBytes % 65521u) << 16 | 1u);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    pngChunk(png, "IHDR", header);
    pngChunk(png, "IDAT", zlib);
    pngChunk(png, "IEND", {});
    return png;
}

}  // namespace

std::vector<std::uint8_t> pngBomb(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                  std::uint8_t colourType) {
    // Whatever size the header declares, the data holds only 4096 zero bytes.
    return pngOfZeros(width, height, depth, colourType, 4096);
}

std::vector<std::uint8_t> pngPicture(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                     std::uint8_t colourType) {
    // Samples a pixel by colour type: 6 gives 4, 2 gives 3, 4 gives 2, any other 1.
    const std::uint32_t samples = colourType == 6 ? 4 : colourType == 2 ? 3 : colourType == 4 ? 2 : 1;
    // Width 3 in colour type 2 at depth 8: 72 bits round to 9 bytes, plus the filter byte, 10 a
    // row.
    const std::uint32_t rowBytes = 1 + (width * samples * depth + 7) / 8;  // filter byte first
    // Zero rows with zero filter bytes make a complete picture whose data fits its header.
    return pngOfZeros(width, height, depth, colourType, rowBytes * height);
}

std::vector<std::uint8_t> bmpBomb(std::int32_t width, std::int32_t height) {
    constexpr std::uint32_t kPixelBytes = 4096;
    // Pixel data is a fixed 4096 zero bytes after the two headers, whatever width and height
    // claim; negative values keep their 32-bit pattern.
    constexpr std::uint32_t kHeaderBytes = 14 + 40;
    Bytes bmp = {'B', 'M'};
    putLittle(bmp, kHeaderBytes + kPixelBytes, 4);
    putLittle(bmp, 0, 4);
    putLittle(bmp, kHeaderBytes, 4);
    putLittle(bmp, 40, 4);
    putLittle(bmp, static_cast<std::uint32_t>(width), 4);
    putLittle(bmp, static_cast<std::uint32_t>(height), 4);
    putLittle(bmp, 1, 2);   // planes
    putLittle(bmp, 24, 2);  // bits a pixel
    putLittle(bmp, 0, 4);   // uncompressed
    putLittle(bmp, kPixelBytes, 4);
    putLittle(bmp, 2835, 4);
    putLittle(bmp, 2835, 4);
    putLittle(bmp, 0, 4);  // no palette
    putLittle(bmp, 0, 4);
    bmp.resize(bmp.size() + kPixelBytes, 0);
    return bmp;
}

std::vector<std::uint8_t> gifBomb(std::uint16_t width, std::uint16_t height) {
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
    // The screen and its one frame both claim the given size.
    putLittle(gif, width, 2);
    putLittle(gif, height, 2);
    // A global table of two colours, then one frame over the whole screen.
    gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, ','});
    putLittle(gif, 0, 4);
    putLittle(gif, width, 2);
    putLittle(gif, height, 2);
    // No local table; code size 2, one block: clear, a pixel, end; trailer.
    gif.insert(gif.end(), {0, 2, 2, 0x4c, 0x01, 0, ';'});
    return gif;
}

std::vector<std::uint8_t> jpegBomb(std::uint16_t width, std::uint16_t height, bool padded) {
    Bytes jpeg = kvo::ffmpeg::encodeImage(patternFrame(0, 64, 48), 90, kvo::ffmpeg::kImageJpeg);
    // Finds the first marker the code takes as a baseline frame header; i + 9 < size keeps the
    // writes at i + 5 to i + 8 inside the buffer.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
            // Height then width, each most significant byte first.
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            // Padding adds about a byte per four 8 by 8 blocks: 800 by 600 gives 101 * 76 / 4 =
            // 1919 zero bytes.
            if (padded) jpeg.resize(jpeg.size() + (width / 8 + 1) * (height / 8 + 1) / 4, 0);
            return jpeg;
        }
    }
    throw std::runtime_error("the encoder wrote no baseline frame header");
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed write shows on the stream afterwards and throws.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable path gives an empty vector rather than an error.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vexa::test
