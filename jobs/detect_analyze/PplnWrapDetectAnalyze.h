// The detect-and-analyse job: pipeline, output reader, track rules and replies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "jobs/common/jpegFile.h"
#include "jobs/detect_analyze/DAFrameOutputs.h"
#include "jobs/detect_analyze/DATrackedObject.h"
#include "kvo/image/Mat.hpp"
#include "server/jobs/PplnWrap.h"
#include "server/messaging/RequestInfo.h"

// The detect-and-analyse job: runs the pipeline, follows the tracks of four
// object classes (plates, vehicles, persons, faces) frame by frame and reports
// them to the client. Never reused.
class PplnWrapDetectAnalyze : public PplnWrap {
public:
    explicit PplnWrapDetectAnalyze(std::shared_ptr<RequestInfo> requestInfo);
    ~PplnWrapDetectAnalyze() override;

    bool CreatePipeline() override;
    bool Start() override;
    bool Stop() override;
    bool Wait(nlohmann::json& result) override;
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo> request) override;

    // The "object" payload of one track; always true.
    static bool jsonifyForClient(nlohmann::json& payload, const std::shared_ptr<DATrackedObjectLP>& track);
    static bool jsonifyForClient(nlohmann::json& payload, const std::shared_ptr<DATrackedObjectVehicle>& track);
    static bool jsonifyForClient(nlohmann::json& payload, const std::shared_ptr<DATrackedObjectPerson>& track);
    static bool jsonifyForClient(nlohmann::json& payload, const std::shared_ptr<DATrackedObjectFace>& track);

protected:
    // Checks the request's paths and applies the pipeline parameters; called by Start under _mutex.
    bool setParams();
    // Reader thread body started by Wait.
    void OutputReader();
    // Stops the pipeline when the reader gives up, and marks the job failed.
    void failReader();
    const char* logName() const override;

    // One frame: updates the four track maps and sends the frame's "object"
    // messages, then its "frame" message. False when a detection could not be
    // handled (no "frame" message then).
    bool updateTracksAll(std::int64_t frameTimestamp, const kvo::Mat& frame, const DAFrameOutputs& outputsLP,
                         const DAFrameOutputs& outputsVehicle, const DAFrameOutputs& outputsPerson,
                         const DAFrameOutputs& outputsFace);
    // Null when the plate has no track (string score too low) or the index is out of range.
    std::shared_ptr<DATrackedObjectLP> updateTracksLP(std::int64_t frameTimestamp, std::size_t index,
                                                      const kvo::Mat& frame, const DAFrameOutputs& outputsLP);
    std::shared_ptr<DATrackedObjectVehicle> updateOneTrackVehicle(std::int64_t frameTimestamp, std::size_t index,
                                                                  const kvo::Mat& frame,
                                                                  const DAFrameOutputs& outputsVehicle);
    std::shared_ptr<DATrackedObjectPerson> updateOneTrackPerson(std::int64_t frameTimestamp, std::size_t index,
                                                                const kvo::Mat& frame,
                                                                const DAFrameOutputs& outputsPerson);
    std::shared_ptr<DATrackedObjectFace> updateOneTrackFace(std::int64_t frameTimestamp, std::size_t index,
                                                            const kvo::Mat& frame, const DAFrameOutputs& outputsFace);
    // Reports and drops the tracks unseen for too long before `now`, or all of
    // them with `flushAll`; always true.
    bool expireAndClose(std::int64_t now, bool flushAll);
    std::shared_ptr<DATrackedObjectLP> findByIDlp(std::int32_t trackID);
    std::shared_ptr<DATrackedObjectVehicle> findByIDvehicle(std::int32_t trackID);

    // Adds the frame's plate-in-vehicle overlaps to both tracks' links.
    bool linkPlatesToVehicles(const DAFrameOutputs& outputsLP, const DAFrameOutputs& outputsVehicle);

    // Writes the track's best crop and `frame` into the request's thumbnail
    // folder; true when both were written or no folder was asked for.
    bool rewriteThumbnail(const kvo::Mat& frame, const std::shared_ptr<DATrackedObject>& track, std::int64_t n);

    std::map<std::int32_t, std::shared_ptr<DATrackedObjectLP>> _tracksLP;
    std::map<std::int32_t, std::shared_ptr<DATrackedObjectVehicle>> _tracksVehicle;
    std::map<std::int32_t, std::shared_ptr<DATrackedObjectPerson>> _tracksPerson;
    std::map<std::int32_t, std::shared_ptr<DATrackedObjectFace>> _tracksFace;
    std::atomic<bool> _stopOutputReader{false};
    std::atomic<bool> _outputReaderFailed{false};
    std::thread _outputReaderThread;
    std::string _regionLabelGroups;
    // The frame of the last thumbnails, encoded once for every track that improved in it; reader thread only.
    FrameJpeg _frameJpeg;

private:
    // Sends an "object" message of the job's request.
    template <class Track>
    void sendObject(const std::shared_ptr<Track>& track);
    template <class Track>
    void announceTrack(const kvo::Mat& frame, const std::shared_ptr<Track>& track);
};
