// The track-and-classify job: main pipeline, three classification
// sub-pipelines, track store, attribute rules, documents.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/track_classify/TCFrame.h"
#include "jobs/track_classify/TCResults.h"
#include "jobs/track_classify/TCTrackedObject.h"
#include "kvo/engine/Pipeline.hpp"
#include "kvo/engine/PipelineConfig.hpp"
#include "kvo/image/Mat.hpp"
#include "server/jobs/PplnWrap.h"
#include "server/messaging/RequestInfo.h"

// Tracks the objects of one video with the main pipeline and classifies the
// tracks whose attributes are not yet stable with three sub-pipelines (make,
// model and colour; plate text and state; age, gender and face score) on
// every tenth frame. Never reused. Start and Wait run on one worker; Stop may
// come from another; the reader thread alone touches the track store while it
// runs.
class PplnWrapTrackObjectsClassify : public PplnWrap {
public:
    explicit PplnWrapTrackObjectsClassify(std::shared_ptr<RequestInfo> requestInfo);
    ~PplnWrapTrackObjectsClassify() override;

    // Loads the four pipeline configurations; true.
    bool CreatePipeline() override;
    // Checks and applies the request's parameters, then builds and starts the
    // four pipelines; false when the parameters fail.
    bool Start() override;
    // Asks the main pipeline to finish and the reader to stop; false without a pipeline.
    bool Stop() override;
    // Runs the job to its end (reader, sub-pipelines, final document); false
    // without a pipeline, or when the reader, a pipeline or the final
    // document failed. Releases every pipeline and joins the reader also
    // when it throws.
    bool Wait(nlohmann::json& result) override;
    // Only a cancel naming this job's request id matches.
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo> request) override;

    // The "object" payload of a track; false (common keys still set) for a
    // label other than car, face, licenseplate and person. Any thread.
    static bool jsonifyForEventArchive(nlohmann::json& payload, const TrackedObject& object);

    // The first index of `ids` holding the object's id, or -1.
    static std::int32_t findIndexInFirstForSecond(const std::vector<std::int32_t>& ids, const TrackedObject& object);

protected:
    const char* logName() const override;

    // Lifecycle helpers.
    bool setParams();
    void OutputReader();
    bool runSubpipelineMMC(const kvo::Mat& frame, const ClassSelection& vehicles, MMCResults& results);
    bool runSubpipelineLPR(const kvo::Mat& frame, const ClassSelection& plates, LPRResults& results);
    bool runSubpipelineFace(const kvo::Mat& frame, const ClassSelection& faces, FaceResults& results);

    // Track store and thumbnails. All of these run on the reader thread and
    // throw only bad_alloc.

    // Stores one frame: creates, announces ("object") and thumbnails new
    // tracks, updates known ones, then sends the "frame" message. False, with
    // a failed progress and nothing changed, when labels, boxes, crops or
    // scores are not one per id.
    bool updateTracksAll(std::int64_t frameTimestamp, const std::vector<std::int32_t>& trackIDs,
                         const std::vector<kvo::Rect<float>>& trackBoxes, const std::vector<kvo::Mat>& trackCrops,
                         const std::vector<std::string>& trackLabels, const std::vector<float>& trackScores);
    // Writes the object's crop of this frame to <uid>.jpg, so the file shows
    // the best view the messages report. False when the frame has no crop for
    // the object or the write failed (replied as failed progress).
    bool rewriteThumbnail(std::int32_t id, const std::vector<std::int32_t>& trackIDs, const TrackedObject& object,
                          const std::vector<kvo::Mat>& trackCrops);

    // Attribute rules and plate association. All of these run on the reader
    // thread and throw only bad_alloc.

    // Appends each track that still needs its sub-pipeline to its class's
    // selection, by stored label; false when the lists are not parallel.
    bool trackedObjectsDemuxer(const std::vector<std::int32_t>& trackIDs,
                               const std::vector<kvo::Rect<float>>& trackBoxes,
                               const std::vector<std::string>& trackLabels, ClassSelection& cars,
                               ClassSelection& plates, ClassSelection& faces, ClassSelection& persons);
    // Each applies the attribute rule to the answered tracks, moves best views,
    // and sends one "object" message per changed track. Answers whose lists
    // are not one per id are read to their common length (logged). False at
    // the first id not in the store; earlier ids keep their updates.
    bool updateTracksLP(std::int64_t frameTimestamp, const std::vector<std::int32_t>& trackIDs,
                        const std::vector<kvo::Mat>& trackCrops, const LPRResults& results);
    bool updateTracksCar(std::int64_t frameTimestamp, const std::vector<std::int32_t>& trackIDs,
                         const std::vector<kvo::Mat>& trackCrops, const MMCResults& results);
    bool updateTracksFace(std::int64_t frameTimestamp, const std::vector<std::int32_t>& trackIDs,
                          const std::vector<kvo::Mat>& trackCrops, const FaceResults& results);
    // Raises each person's target score and best view; false at the first id not in the store.
    bool updateTracksPerson(std::int64_t frameTimestamp, const std::vector<std::int32_t>& trackIDs,
                            const std::vector<kvo::Mat>& trackCrops, const std::vector<float>& trackScores,
                            const std::vector<std::int32_t>& personIDs);

    // Sends the object's payload as an "object" message of the request (reader thread).
    void sendObject(const TrackedObject& object);

    // Documents (worker thread, after the reader has been joined).

    // Replaces `out` with the final output document as compact JSON (invalid
    // UTF-8 replaced); sets addedToOutput of what it writes. True; throws only
    // bad_alloc.
    bool buildOutputJson(std::string& out);
    // Appends the vehicle's associated plate to `objects` unless it is
    // missing, no plate, or already written by another vehicle.
    void appendAssociatedPlate(nlohmann::json& objects, const TrackedObject& vehicle);
    // The request's "outputThumbsPath" followed by "/VexaTemp.txt".
    std::string getOutFilePath() const;

    kvo::PipelineConfig _configMMC;
    kvo::PipelineConfig _configLPR;
    kvo::PipelineConfig _configFace;
    std::shared_ptr<kvo::Pipeline> _pipelineMMC;
    std::shared_ptr<kvo::Pipeline> _pipelineLPR;
    std::shared_ptr<kvo::Pipeline> _pipelineFace;
    std::map<std::int32_t, std::shared_ptr<TrackedObject>> _objectsByTrackID;
    std::vector<std::shared_ptr<TrackedFrame>> _trackedFrames;
    std::atomic<bool> _stopOutputReader{false};
    std::thread _outputReaderThread;
    std::string outFilePath;
    float _thresholdMMCColor;
    float _thresholdMMCMakeModel;
    float _thresholdLPregion;

    // The lifecycle's and the reader's own steps (worker thread unless said).

    // Builds and starts the four pipelines, main first; called by Start under
    // _mutex. Throws what the engine throws, after releasing every pipeline
    // it had made.
    void startPipelines();
    // Stops every pipeline, joins the reader, then destroys the pipelines;
    // for the ends that are not the normal one. Never throws.
    void releasePipelines() noexcept;
    // Writes the final output document to `path` through a temporary file
    // beside it, then sends "outputwritten"; a failed write sends a "failed"
    // progress instead. True when written.
    bool writeFinalOutput(const std::string& path, const std::string& text);
    // Reader thread: stops the main pipeline so Wait cannot hang on outputs
    // nobody reads, fails the job and tells the client why.
    void failReader(const std::string& why);
    // Reader thread: the sub-pipeline runs and attribute rules of one tenth
    // frame; the name of the first step that failed, or null.
    const char* analyseFrame(std::int64_t frameTimestamp, const TCFrame& frame);

    // Reader thread: the track store's share of one frame, behind seams a
    // test can watch. The store update (updateTracksAll), the selections
    // (trackedObjectsDemuxer) and the attribute rules (updateTracksLP, Car,
    // Face, Person in this order: the name of the first that failed, or null).
    virtual bool storeTracks(std::int64_t frameTimestamp, const TCFrame& frame);
    virtual bool selectTracks(const TCFrame& frame, TCSelections& selected);
    virtual const char* applyAttributes(std::int64_t frameTimestamp, const TCFrame& frame, const TCSelections& selected,
                                        const TCAnalytics& results);

    std::atomic<bool> _outputReaderFailed{false};
};
