// Draws one frame of a scene: background, object boxes and identity patterns.
#include "tools/sample/Render.hpp"

#include <algorithm>
#include <cmath>

namespace vexa::sample {

namespace {

// The rectangle is written in B, G, R byte order, and callers keep it inside the image. A zero
// width or height writes nothing.
void fill(const kvo::Mat& image, int x, int y, int width, int height, Bgr colour) {
    for (int r = y; r < y + height; ++r) {
        std::uint8_t* pixel = image.ptr(r) + static_cast<std::size_t>(x) * kvo::Mat::kChannels;
        for (int c = 0; c < width; ++c, pixel += kvo::Mat::kChannels) {
            pixel[0] = colour.b;
            pixel[1] = colour.g;
            pixel[2] = colour.r;
        }
    }
}

// Each call advances state by a fixed step and mixes the result, so one seed always yields the
// same sequence of draws.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Maps 16 random bits onto 32 .. 223 evenly.
std::uint8_t channel(std::uint64_t bits) { return static_cast<std::uint8_t>(32 + ((bits & 0xffff) * 192 >> 16)); }

// Edge `j` of the cells along one axis of a box at `start` sized `size`.
long cellEdge(long start, long size, int j) {
    // Worked example for start 10 and size 30: the edges for j = 0 to 4 are 10, 17.5 → 18, 25,
    // 32.5 → 33 and 40, giving cells 8, 7, 8 and 7 wide. Neighbouring cells share an edge, so
    // there are no gaps or overlaps.
    return std::lround(static_cast<double>(start) + static_cast<double>(j) * static_cast<double>(size) / kPatternCells);
}

// Draws the pattern over the unclipped box, keeping to the clipped one.
void drawPattern(const kvo::Mat& image, const PlacedObject& o) {
    const auto colours = identityPattern(*o.identity);
    const auto& clip = o.detection.box;
    // clip is the placed box already cut to the frame. Cells are laid out on the unclipped box so
    // they keep their size as the box leaves the frame, and each cell is then cut to clip.
    const long clipLeft = static_cast<long>(clip.x), clipTop = static_cast<long>(clip.y);
    const long clipRight = clipLeft + static_cast<long>(clip.width);
    const long clipBottom = clipTop + static_cast<long>(clip.height);
    const auto& box = o.unclipped;
    for (int row = 0; row < kPatternCells; ++row) {
        const long top = std::max(cellEdge(box.y, box.height, row), clipTop);
        const long bottom = std::min(cellEdge(box.y, box.height, row + 1), clipBottom);
        for (int column = 0; column < kPatternCells; ++column) {
            const long left = std::max(cellEdge(box.x, box.width, column), clipLeft);
            const long right = std::min(cellEdge(box.x, box.width, column + 1), clipRight);
            // This skips a cell that falls wholly outside the clipped box or that is empty after
            // rounding.
            if (right <= left || bottom <= top) continue;
            fill(image, static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                 static_cast<int>(bottom - top), colours[static_cast<std::size_t>(row * kPatternCells + column)]);
        }
    }
}

}  // namespace

std::array<Bgr, kPatternCells * kPatternCells> identityPattern(std::int32_t identity) {
    // The identity itself seeds the generator, so each identity always gets the same 16 colours.
    std::uint64_t state = static_cast<std::uint64_t>(identity);
    std::array<Bgr, kPatternCells * kPatternCells> colours;
    for (Bgr& c : colours) {
        const std::uint64_t bits = splitmix64(state);
        // The three lowest 16-bit groups of one draw give the three channels; the top 16 bits go
        // unused.
        c = {channel(bits), channel(bits >> 16), channel(bits >> 32)};
    }
    return colours;
}

kvo::Mat render(const Scene& scene, const std::vector<PlacedObject>& objects) {
    kvo::Mat image(scene.height, scene.width);
    // The background covers the whole frame first. Objects then paint in list order, so later ones
    // cover earlier ones.
    fill(image, 0, 0, scene.width, scene.height, scene.background);
    // Placed boxes are whole pixels inside the frame.
    for (const PlacedObject& o : objects) {
        // An object with an identity shows only its pattern, never its fill.
        if (o.identity) {
            drawPattern(image, o);
            continue;
        }
        const auto& box = o.detection.box;
        fill(image, static_cast<int>(box.x), static_cast<int>(box.y), static_cast<int>(box.width),
             static_cast<int>(box.height), o.fill);
    }
    return image;
}

}  // namespace vexa::sample
