// The benchmark's 720p videos: the street scene, and the same file with nothing to detect.
#pragma once

#include <string>

namespace vexa::bench {

struct TestVideos {
    // The street scene at 1280x720 with its annotations.
    std::string street;
    // A hard link to the same file whose annotations hold no detection.
    std::string nothingToDetect;
    int frames = 0;
};

// Writes both into `folder` from the street scene description at
// `scenePath`, drawn at 1280x720 and slowed down `stretch` times (the scene's
// frames times `stretch`). Throws kvo::Exception or std::filesystem_error.
TestVideos makeTestVideos(const std::string& scenePath, const std::string& folder, int stretch);

}  // namespace vexa::bench
