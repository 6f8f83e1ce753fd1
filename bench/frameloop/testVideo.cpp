// The benchmark's 720p videos: the street scene, and the same file with nothing to detect.
#include "bench/frameloop/testVideo.hpp"

#include <filesystem>

#include "kvo/annotations/Annotations.hpp"
#include "tools/sample/Sample.hpp"
#include "tools/sample/Scene.hpp"

namespace vexa::bench {

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The scene drawn larger and played slower: every box scaled to the new
// size, every object's frames spread `stretch` times as far.
sample::Scene scaled(sample::Scene scene, int stretch) {
    const double sx = static_cast<double>(kWidth) / scene.width;
    const double sy = static_cast<double>(kHeight) / scene.height;
    for (auto& object : scene.objects) {
        for (auto* box : {&object.from, &object.to}) {
            (*box)[0] *= sx;
            (*box)[1] *= sy;
            (*box)[2] *= sx;
            (*box)[3] *= sy;
        }
        object.firstFrame *= stretch;
        object.lastFrame = object.lastFrame * stretch + stretch - 1;
    }
    scene.width = kWidth;
    scene.height = kHeight;
    scene.frames *= stretch;
    return scene;
}

}  // namespace

TestVideos makeTestVideos(const std::string& scenePath, const std::string& folder, int stretch) {
    const sample::Scene scene = scaled(sample::loadScene(scenePath), stretch);
    TestVideos videos;
    videos.street = folder + "/street720.mp4";
    videos.nothingToDetect = folder + "/nothing720.mp4";
    videos.frames = scene.frames;
    sample::writeVideoSample(scene, videos.street);
    // One file for both, so the decoder sees the very same bytes.
    std::filesystem::create_hard_link(videos.street, videos.nothingToDetect);
    kvo::annotations::Annotations none;
    none.fps = scene.fps;
    none.frameCount = scene.frames;
    kvo::annotations::save(kvo::annotations::annotationPathFor(videos.nothingToDetect), none);
    return videos;
}

}  // namespace vexa::bench
