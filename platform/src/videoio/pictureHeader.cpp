// The size a still picture's header declares, read before any decoder sees it.
#include "kvo/videoio/pictureHeader.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace kvo::ffmpeg {

namespace {

using Head = std::span<const std::uint8_t>;

std::uint32_t big16(Head b, std::size_t at) { return std::uint32_t{b[at]} << 8 | b[at + 1]; }
std::uint32_t big32(Head b, std::size_t at) { return big16(b, at) << 16 | big16(b, at + 2); }
std::uint32_t little16(Head b, std::size_t at) { return std::uint32_t{b[at + 1]} << 8 | b[at]; }
std::uint32_t little32(Head b, std::size_t at) { return little16(b, at + 2) << 16 | little16(b, at); }

bool startsWith(Head head, std::initializer_list<std::uint8_t> signature) {
    return head.size() >= signature.size() && std::equal(signature.begin(), signature.end(), head.begin());
}

std::optional<DeclaredSize> png(Head head) {
    // The signature, then the IHDR chunk: length, type, width, height.
    if (head.size() < 24 || !std::equal(head.begin() + 12, head.begin() + 16, "IHDR")) return std::nullopt;
    return DeclaredSize{big32(head, 16), big32(head, 20)};
}

std::optional<DeclaredSize> gif(Head head) {
    // The logical screen, which holds every frame.
    if (head.size() < 10) return std::nullopt;
    return DeclaredSize{little16(head, 6), little16(head, 8)};
}

std::optional<DeclaredSize> bmp(Head head) {
    if (head.size() < 18) return std::nullopt;
    const std::uint32_t infoBytes = little32(head, 14);
    if (infoBytes == 12 && head.size() >= 22) return DeclaredSize{little16(head, 18), little16(head, 20)};
    // The info headers of the later versions all begin alike.
    constexpr std::array<std::uint32_t, 7> kLaterInfoBytes = {16, 40, 52, 56, 64, 108, 124};
    if (std::find(kLaterInfoBytes.begin(), kLaterInfoBytes.end(), infoBytes) == kLaterInfoBytes.end() ||
        head.size() < 26) {
        return std::nullopt;
    }
    const auto width = static_cast<std::int32_t>(little32(head, 18));
    const auto height = static_cast<std::int32_t>(little32(head, 22));
    if (width < 0) return std::nullopt;
    return DeclaredSize{width, std::abs(std::int64_t{height})};
}

// The frame header's markers: SOF0 to SOF15 but DHT, JPG and DAC.
bool isFrameHeader(std::uint8_t marker) {
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Markers that stand alone, without a length: TEM, RST0 to RST7, SOI.
bool standsAlone(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8); }

std::optional<DeclaredSize> jpeg(Head head) {
    std::size_t at = 2;
    while (at + 1 < head.size()) {
        if (head[at] != 0xff) return std::nullopt;
        const std::uint8_t marker = head[at + 1];
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (standsAlone(marker)) {
            at += 2;
            continue;
        }
        if (isFrameHeader(marker)) {
            // Length, precision, height, width; a height of 0 comes later.
            if (at + 9 > head.size() || big16(head, at + 5) == 0) return std::nullopt;
            return DeclaredSize{big16(head, at + 7), big16(head, at + 5)};
        }
        // Scan data, the end of the picture, or a segment to skip.
        if (marker == 0xda || marker == 0xd9 || at + 4 > head.size()) return std::nullopt;
        at += 2 + big16(head, at + 2);
    }
    return std::nullopt;
}

}  // namespace

std::optional<DeclaredSize> declaredPictureSize(Head head) {
    if (startsWith(head, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return png(head);
    if (startsWith(head, {0xff, 0xd8, 0xff})) return jpeg(head);
    if (startsWith(head, {'G', 'I', 'F', '8'})) return gif(head);
    if (startsWith(head, {'B', 'M'})) return bmp(head);
    return std::nullopt;
}

}  // namespace kvo::ffmpeg
