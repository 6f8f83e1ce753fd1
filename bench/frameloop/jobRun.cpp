// The detect-and-analyse job run in this process, its replies written nowhere.
#include "bench/frameloop/jobRun.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "kvo/core/Exception.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/MessageHandler.h"

namespace vexa::bench {

namespace {

// The same key is put on the request and set on the registered client below.
const std::string kKey(32, 'b');
constexpr std::int32_t kRequestID = 1;

// Counts the "frame" messages the hub writes and notes when the first and last came.
class FrameMessages {
public:
    // Only texts containing "msgtype":"frame" count; the mutex guards the three fields between
    // this writer and the two readers.
    void written(std::string_view text) {
        if (text.find(R"("msgtype":"frame")") == std::string_view::npos) return;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        // The first frame message fixes first_ and every one moves last_, so with a single frame
        // message seconds() is zero.
        if (count_++ == 0) first_ = now;
        last_ = now;
    }
    std::int64_t count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Also zero when no frame message came, since both time points keep their default value.
    double seconds() const {
        std::lock_guard lock(mutex_);
        return std::chrono::duration<double>(last_ - first_).count();
    }

private:
    mutable std::mutex mutex_;
    std::int64_t count_ = 0;
    std::chrono::steady_clock::time_point first_, last_;
};

// All four detection types, zero thresholds and target rate, the cpuFast tracker, and "frame" and
// "object" each subscribed with 1.
std::shared_ptr<RequestInfo> request(MessageHandler& hub, const std::string& video, const std::string& thumbnails) {
    auto r = std::make_shared<RequestInfo>("VideoDetectAnalyze", kKey, kRequestID, &hub);
    r->setListString("detectionTypes", {"licenseplate", "vehicle", "person", "face"});
    r->setString("videoPath", video);
    r->setString("videoType", "file");
    r->setString("outputThumbsPath", thumbnails);
    r->setFloat("sizeThreshold", 0);
    r->setFloat("targetRate", 0);
    r->setFloat("detConfThreshold", 0);
    r->setString("trackerType", "cpuFast");
    r->addSubscribed("frame", 1);
    r->addSubscribed("object", 1);
    return r;
}

}  // namespace

Run detectAnalyzeJob(const std::string& runtimeFolder, const std::string& video, const std::string& thumbnailFolder) {
    ::setenv("VEXA_SERVER_ROOT", runtimeFolder.c_str(), 1);
    ::setenv("DIR_PIPELINES_BASE", (runtimeFolder + "/pipelines").c_str(), 1);
    // The two variables are set with overwrite before the configuration is created, so this
    // process uses runtimeFolder's configuration and pipelines.
    VexaConfig::Create(runtimeFolder + "/vexaServerConfig.cfg");

    FrameMessages frames;
    // Its address serves as the client handle for creating and finding the client.
    int connection = 0;  // a handle is only compared, never followed
    MessageHandler hub;
    // Every message the hub writes is passed to frames; no socket receives any of it.
    if (!hub.Init([&frames](ClientHandle, const char* text, std::size_t length) { frames.written({text, length}); })) {
        throw kvo::Exception("job: the hub did not start");
    }
    hub.ClientHandlerCreate(&connection);
    {
        // clientsMutex is held while the client just created is looked up and given the key.
        std::lock_guard lock(clientsMutex);
        hub.ClientHandlerFind(&connection)->SetClientKey(kKey, false);
    }

    auto job = std::make_shared<PplnWrapDetectAnalyze>(request(hub, video, thumbnailFolder));
    // Started after the job object is built and before CreatePipeline.
    const Stopwatch watch;
    nlohmann::json result;
    // Any of the three steps returning false aborts the run; Wait fills result, which is not read
    // afterwards.
    if (!job->CreatePipeline() || !job->Start() || !job->Wait(result)) throw kvo::Exception("job: the request failed");
    Run run = watch.stop(frames.count());
    // Replaces the stopwatch's wall time with the span between the first and last frame message;
    // the processor time stays the stopwatch's.
    run.wallSeconds = frames.seconds();
    return run;
}

}  // namespace vexa::bench
