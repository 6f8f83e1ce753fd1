// vexaSample: writes a sample video, or a still image, and the annotations
// the stand-in analytics read, from one scene description.
#include <iostream>

#include <docopt/docopt.h>

#include "kvo/core/Exception.hpp"
#include "tools/sample/Sample.hpp"

namespace {

// docopt parses the arguments against this text; --frame falls back to 0.
const char* const kUsage = R"(Writes a sample video (or a still image) and its annotations from a scene.

Usage:
  vexaSample <scene> <output> [--frame=<n>]
  vexaSample (-h | --help)

The output's extension chooses what is written: .mp4, .avi or .mkv a video of
every frame of the scene, .jpg, .jpeg or .png one frame as a still image. The
annotations go to <output>.annotations.json.

Options:
  --frame=<n>  The frame of the scene a still image shows [default: 0].
  -h --help    Show this text.
)";

// Case is ignored through the lowered extension; every other extension goes the video path, where
// the container is chosen from it.
bool isStill(const std::string& path) {
    const std::string extension = vexa::sample::lowerExtension(path);
    return extension == ".jpg" || extension == ".jpeg" || extension == ".png";
}

}  // namespace

int main(int argc, char** argv) {
    // With help enabled, docopt prints the usage and exits on -h or --help.
    const auto args = docopt::docopt(kUsage, {argv + 1, argv + argc}, true);
    const std::string output = args.at("<output>").asString();
    try {
        const vexa::sample::Scene scene = vexa::sample::loadScene(args.at("<scene>").asString());
        std::string annotations;
        if (isStill(output)) {
            // std::stoi throws on a non-numeric --frame; the handler below reports it and returns
            // 1.
            annotations = vexa::sample::writeStillSample(scene, std::stoi(args.at("--frame").asString()), output);
        } else {
            annotations = vexa::sample::writeVideoSample(scene, output);
        }
        // Prints the output path and then the annotation text the writer returned.
        std::cout << output << "\n" << annotations << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vexaSample: " << e.what() << "\n";
        return 1;
    }
}
