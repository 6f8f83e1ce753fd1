// vexaFrameBench: the detect-and-analyse frame loop against FFmpeg decoding alone, and
// where a job's time goes with thumbnails on.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench/frameloop/decodeOnly.hpp"
#include "bench/frameloop/frameLoop.hpp"
#include "bench/frameloop/jobRun.hpp"
#include "bench/frameloop/testVideo.hpp"
#include "kvo/log/log.hpp"

namespace fs = std::filesystem;
using namespace vexa::bench;

namespace {

// Printed to standard error for any argument other than --quick, including -h and --help.
const char* const kUsage =
    "usage: vexaFrameBench [--quick]\n"
    "  Writes a 1280x720 test video into a temporary folder, then prints frames per second of\n"
    "  FFmpeg decoding alone and of the detect-and-analyse frame loop on that file, and where\n"
    "  the job's processor time goes with thumbnails on. --quick: a shorter video, fewer rounds.\n";

// Defaults are 10, 3 and 2; --quick sets 2, 2 and 1.
struct Settings {
    int stretch;    // scene frames times this
    int rounds;     // of the frame loops
    int jobRounds;  // of the job runs
};

// The pipelines' decoder setting (VideoSource's "decodeThreads" default).
constexpr int kPipelineDecodeThreads = 1;

// Removed with everything in it when the run ends, however it ends.
class TemporaryFolder {
public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so path_ holds the
    // name actually made.
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "vexaFrameBench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
};

// One table row: the name left-aligned in 44 columns, the value with two decimals in 10, the unit
// in 9 and the ratio in 6, matching the header printed in run.
void row(const std::string& name, double value, const char* unit, double ratio) {
    std::printf("%-44s %10.2f %-9s %6.2f\n", name.c_str(), value, unit, ratio);
}

void heading(const std::string& text) { std::printf("\n== %s\n", text.c_str()); }

void run(const Settings& settings) {
    // Declared first, so it is destroyed after everything else in run and is removed even when a
    // measurement throws.
    const TemporaryFolder folder;
    const TestVideos videos =
        makeTestVideos(VEXA_SOURCE_DIR "/samples/street.scene.json", folder.path(), settings.stretch);
    const std::string pipeline = VEXA_RUNTIME_DIR "/pipelines/detect_analyze/detect_analyze.yaml";
    std::printf("vexaFrameBench: 1280x720, %d frames (the street scene, MPEG-4 part 2), best of %d rounds\n",
                videos.frames, settings.rounds);
    std::printf("%-44s %10s %-9s %6s\n", "name", "value", "unit", "ratio");

    // The results are read by position below: 0 and 2 decode with one thread and with every core,
    // 1 is the whole pipeline with nothing to detect, 3 the source node alone on the street file,
    // 4 the whole pipeline on it. Decoding ran on the hard link, the same bytes as the street
    // file, so subtracting it from run 3 compares like with like.
    const std::vector<Run> loops =
        fastestOfRounds(settings.rounds, {
                                             [&] { return decodeOnly(videos.nothingToDetect, kPipelineDecodeThreads); },
                                             [&] { return readWholePipeline(pipeline, videos.nothingToDetect); },
                                             [&] { return decodeOnly(videos.nothingToDetect, 0); },
                                             [&] { return sourceOnly(videos.street); },
                                             [&] { return readWholePipeline(pipeline, videos.street); },
                                         });
    const Run& decode = loops[0];
    const Run& emptyLoop = loops[1];
    heading("frame loop; ratio: to FFmpeg decoding alone");
    row("FFmpeg decode only, 1 decoder thread", decode.framesPerSecond(), "frames/s", 1.0);
    row("frame loop, nothing to detect", emptyLoop.framesPerSecond(), "frames/s",
        emptyLoop.framesPerSecond() / decode.framesPerSecond());
    row("FFmpeg decode only, every core", loops[2].framesPerSecond(), "frames/s",
        loops[2].framesPerSecond() / decode.framesPerSecond());
    // The ratio here compares processor time per frame, not speed: above 1 means the frame loop
    // spends more processor time on each frame than decoding alone.
    row("frame loop, processor time per frame", emptyLoop.cpuMsPerFrame(), "ms",
        emptyLoop.cpuMsPerFrame() / decode.cpuMsPerFrame());

    const std::string thumbnails = folder.path() + "/thumbnails";
    // Throws std::filesystem::filesystem_error when the folder cannot be made; that reaches main's
    // handler.
    fs::create_directory(thumbnails);
    const std::string runtime = VEXA_RUNTIME_DIR;
    // jobs[0] runs with an empty thumbnail folder (none), jobs[1] with the folder just made.
    const std::vector<Run> jobs =
        fastestOfRounds(settings.jobRounds, {
                                                [&] { return detectAnalyzeJob(runtime, videos.street, ""); },
                                                [&] { return detectAnalyzeJob(runtime, videos.street, thumbnails); },
                                            });
    const Run& withThumbnails = jobs[1];
    const double total = withThumbnails.cpuMsPerFrame();
    // Each part is the difference between two neighbouring runs, so the five add up to the total:
    // decode 2 ms, source 3 ms, pipeline 5 ms, job 6 ms and job with thumbnails 8 ms give parts of
    // 2, 1, 2, 1 and 2 ms.
    const struct {
        const char* name;
        double ms;
    } parts[] = {
        {"decode", decode.cpuMsPerFrame()},
        {"conversion to BGR", loops[3].cpuMsPerFrame() - decode.cpuMsPerFrame()},
        {"pipeline: detections, crops, queues", loops[4].cpuMsPerFrame() - loops[3].cpuMsPerFrame()},
        {"job: tracks and messages", jobs[0].cpuMsPerFrame() - loops[4].cpuMsPerFrame()},
        {"job: JPEG thumbnails", total - jobs[0].cpuMsPerFrame()},
    };
    heading("street scene, thumbnails on: processor time per frame; ratio: share of the job");
    // The ratio is each part's share of the job with thumbnails, so the shares sum to 1.
    for (const auto& part : parts) row(part.name, part.ms, "ms", part.ms / total);
    row("the whole job", total, "ms", 1.0);
    heading("the job; ratio: to FFmpeg decoding alone");
    row("job with thumbnails", withThumbnails.framesPerSecond(), "frames/s",
        withThumbnails.framesPerSecond() / decode.framesPerSecond());
    row("job without thumbnails", jobs[0].framesPerSecond(), "frames/s",
        jobs[0].framesPerSecond() / decode.framesPerSecond());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Later arguments win: each --quick sets the same values, and the first other argument ends
    // the program.
    Settings settings{10, 3, 2};
    for (const auto& arg : args) {
        if (arg == "--quick") {
            settings = {2, 2, 1};
        } else {
            std::cerr << kUsage;
            // Help asked for exits with 0; any other unknown argument exits with 2.
            return arg == "-h" || arg == "--help" ? 0 : 2;
        }
    }
    // The pipelines' and the job's own lines would bury the table; only the table is wanted.
    kvo::log::setLevel(kvo::log::error + 1);
    try {
        // Any exception from making the videos, the pipelines or the job ends the run with one
        // line on standard error and status 1; the temporary folder is still removed.
        run(settings);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vexaFrameBench: " << e.what() << "\n";
        return 1;
    }
}
