// A scene made into a sample: its annotations, video or still image.
#include "tools/sample/Sample.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "kvo/core/Exception.hpp"
#include "kvo/videoio/writeImage.hpp"
#include "tools/sample/PngWriter.hpp"
#include "tools/sample/Render.hpp"
#include "tools/sample/VideoWriter.hpp"

namespace vexa::sample {

namespace {

// The JPEG quality used for every still whose path does not end in ".png".
constexpr int kJpegQuality = 95;

// The detections keep the order of objectsAt, which is the scene's object order.
std::vector<kvo::annotations::Detection> detectionsOf(const std::vector<PlacedObject>& placed) {
    std::vector<kvo::annotations::Detection> detections;
    for (const auto& p : placed) detections.push_back(p.detection);
    return detections;
}

}  // namespace

kvo::annotations::Annotations annotate(const Scene& scene) {
    kvo::annotations::Annotations a;
    a.fps = scene.fps;
    a.frameCount = scene.frames;
    for (int f = 0; f < scene.frames; ++f) {
        auto detections = detectionsOf(objectsAt(scene, f));
        // Frames with no placed object are left out of frames, while frameCount still counts them.
        if (!detections.empty()) a.frames[f] = std::move(detections);
    }
    return a;
}

std::string writeVideoSample(const Scene& scene, const std::string& videoPath) {
    VideoWriter writer(videoPath, scene.width, scene.height, scene.fps);
    // Each frame is placed and rendered from the scene, so the pictures match the boxes annotate
    // computes from the same objectsAt calls.
    for (int f = 0; f < scene.frames; ++f) writer.write(render(scene, objectsAt(scene, f)));
    writer.finish();
    const std::string annotationPath = kvo::annotations::annotationPathFor(videoPath);
    // This runs after finish, so a video that fails to write throws before any annotation file
    // exists.
    kvo::annotations::save(annotationPath, annotate(scene));
    return annotationPath;
}

std::string writeStillSample(const Scene& scene, int frame, const std::string& imagePath) {
    // An out-of-range frame is refused here, because objectsAt would just place nothing on it.
    if (frame < 0 || frame >= scene.frames) {
        throw kvo::Exception("the scene has no frame " + std::to_string(frame));
    }
    const std::vector<PlacedObject> placed = objectsAt(scene, frame);
    const kvo::Mat image = render(scene, placed);
    // Only the extension decides the format: "a.PNG" is PNG, while "a.jpg", "a.webp" or no
    // extension all go to JPEG.
    if (lowerExtension(imagePath) == ".png") {
        writePng(imagePath, image);
    } else {
        kvo::ffmpeg::writeImage(imagePath, image, kJpegQuality, kvo::ffmpeg::kImageJpeg);
    }
    kvo::annotations::Annotations a;
    a.fps = scene.fps;
    // The still is annotated as frame 0 of one frame, whatever scene frame it shows, and keeps the
    // scene's fps.
    a.frameCount = 1;
    if (!placed.empty()) a.frames[0] = detectionsOf(placed);
    const std::string annotationPath = kvo::annotations::annotationPathFor(imagePath);
    kvo::annotations::save(annotationPath, a);
    return annotationPath;
}

std::string lowerExtension(const std::string& path) {
    // extension() takes the last dotted part, so "x.tar.PNG" gives ".PNG" and then ".png". A file
    // name such as ".png" has no extension.
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace vexa::sample
