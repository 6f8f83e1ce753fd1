// The frame loop: pipelines over a video, their outputs read as a job's reader reads them.
#include "bench/frameloop/frameLoop.hpp"

#include <vector>

#include "kvo/engine/Pipeline.hpp"
#include "kvo/engine/PipelineConfig.hpp"

namespace vexa::bench {

namespace {

const char* const kSourceOnly = R"(
parameters:
  VIDEO_IN: ~
nodes:
  - name: source
    type: VideoSource
    outputs: { image: oneVideoFrame, timestamp: oneFrameTimestamp }
    options: { path: "${VIDEO_IN}" }
)";

// Every written stream exposed, the pipeline run and read frame by frame.
Run readAll(kvo::PipelineConfig config, const std::string& video) {
    const Stopwatch watch;
    config.applyParameters({{"VIDEO_IN", video}});
    std::vector<std::string> outputs;
    for (const auto& [stream, info] : config.getAllStreamInfo()) {
        if (!info.producer) continue;
        config.exposeOutputStream(stream, 0);
        outputs.push_back(stream);
    }
    kvo::Pipeline pipeline(config, false);
    pipeline.start();
    std::int64_t frames = 0;
    try {
        while (true) {
            for (const auto& output : outputs) pipeline.getRawOutputObject(output);
            ++frames;
        }
    } catch (const kvo::Pipeline::OutputEof&) {
    }
    pipeline.wait();
    return watch.stop(frames);
}

}  // namespace

Run sourceOnly(const std::string& video) {
    return readAll(kvo::PipelineConfig::parse(kSourceOnly, "source only"), video);
}

Run readWholePipeline(const std::string& pipelineFile, const std::string& video) {
    return readAll(kvo::PipelineConfig::load(pipelineFile), video);
}

}  // namespace vexa::bench
