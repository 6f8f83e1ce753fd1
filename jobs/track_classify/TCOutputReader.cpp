// The track-and-classify output reader and its three sub-pipeline runs.
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

#include "jobs/common/frameTimestamp.h"
#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "jobs/track_classify/TCStreams.h"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"

// Reads the main pipeline's track outputs one frame at a time, stores them in the track store, and
// on some frames runs the make/model/colour, plate and face sub-pipelines on the same image, then
// applies their answers to the tracks. OutputReader drives the loop. readFrame takes all seven
// outputs of a pass, storeTracks updates the tracks, and analyseFrame chains selectTracks, the
// three runSubpipeline calls and applyAttributes. Every sub-pipeline pass goes through runOnce,
// which turns an end of input or output into a logged false. Failures end in failReader, which
// sets _outputReaderFailed and _stopOutputReader, asks the main pipeline to stop and reports the
// reason.
static const char* const kLogger = "root";

namespace s = tc::streams;

namespace {

// Frames between two "running" progress messages, and between two passes of
// the sub-pipelines.
constexpr std::int64_t kInterval = 20;
// Frames whose count is a multiple of this get analyseFrame, so frames 0, 10, 20 and so on. Frames
// in between only update the track store.
constexpr std::int64_t kAnalyticsInterval = 10;

using Step = std::pair<const char*, std::function<bool()>>;

// The name of the first step that returns false, or null; later steps do not run.
const char* firstFailing(std::initializer_list<Step> steps) {
    // Steps run strictly in list order. The first false stops the rest, so a later step never sees
    // the results of a failed earlier one.
    for (const auto& [name, run] : steps) {
        // The name is returned as given. Callers log it and build failure text from it, so it must
        // stay a string that outlives the call.
        if (!run()) return name;
    }
    return nullptr;
}

// The main pipeline's values of one pass, in the order the pipeline offers them.
void readFrame(kvo::Pipeline& pipeline, TCFrame& frame) {
    // An OutputEof from any of these reads propagates to the caller, which may leave `frame`
    // partly filled. OutputReader then stops without using it.
    frame.trackIDs = pipeline.readOutput<std::vector<std::int32_t>>(s::kTrackIDs);
    frame.trackBoxes = pipeline.readOutput<std::vector<kvo::Rect<float>>>(s::kTrackBoxes);
    frame.trackLabels = pipeline.readOutput<std::vector<std::string>>(s::kTrackLabels);
    frame.trackScores = pipeline.readOutput<std::vector<float>>(s::kTrackScores);
    frame.trackCrops = pipeline.readOutput<std::vector<kvo::Mat>>(s::kTrackCrops);
    frame.image = pipeline.readOutput<kvo::Mat>(s::kOneVideoFrame);
    frame.timestamp = pipeline.readOutput<kvo::Rational>(s::kOneFrameTimestamp);
}

// Names a run and its pipeline in the end-of-stream lines.
struct RunName {
    // Pointers to string literals in every use here. Only printed, never owned.
    const char* run;
    const char* pipeline;
};

// One synchronous pass of a sub-pipeline: writes the frame and the selection,
// then `read` takes one value of each output. False, logged, when the
// sub-pipeline takes no more input or gives no more output; any other engine
// error throws.
template <class Read>
bool runOnce(kvo::Pipeline& pipeline, const RunName& name, const kvo::Mat& frame, const ClassSelection& selection,
             Read read) {
    // The three inputs are written in this order. Only an end of input is caught here, so any
    // other engine exception reaches OutputReader's std::exception handler.
    try {
        pipeline.writeInput(s::kRgbFrame, frame);
        pipeline.writeInput(s::kBoxes, selection.boxes);
        pipeline.writeInput(s::kTrackIDs, selection.ids);
    } catch (const kvo::Pipeline::InputEof&) {
        KVO_LOG_WARNING(kLogger, "PplnWrapTrackObjectsClassify." << name.run << ": " << name.pipeline
                                                                 << " Exiting for Pipeline::InputEof");
        return false;
    }
    try {
        // `read` must take exactly one value from each output the sub-pipeline produces per pass,
        // or the next pass would read stale values.
        read(pipeline);
    } catch (const kvo::Pipeline::OutputEof&) {
        KVO_LOG_WARNING(kLogger, "PplnWrapTrackObjectsClassify." << name.run << ": " << name.pipeline
                                                                 << " Exiting for Pipeline::OutputEof");
        return false;
    }
    return true;
}

// Replaces the whole vector with this pass's value, so results never mix entries from two passes.
template <class T>
void readInto(kvo::Pipeline& pipeline, const std::string& stream, std::vector<T>& into) {
    into = pipeline.readOutput<std::vector<T>>(stream);
}

}  // namespace

// Runs until _stopOutputReader is set, either here on end of output or by failReader. A bad
// timestamp skips only that frame; a store or analytics failure stops the reader. Exceptions never
// leave this method.
void PplnWrapTrackObjectsClassify::OutputReader() {
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.OutputReader: begin");
    // Starts at -1 so that the first frame read is counted as 0. After an OutputEof it equals the
    // number of frames fully read, for example 0 when the very first read ends the stream.
    std::int64_t countFramesProgress = -1;
    try {
        while (!_stopOutputReader) {
            // Counted before the read and before the timestamp check, so skipped frames still use
            // up a number. If frame 20 has an unusable timestamp, no progress message is sent
            // until frame 40.
            ++countFramesProgress;
            TCFrame frame;
            try {
                readFrame(*_pipeline, frame);
            } catch (const kvo::Pipeline::OutputEof&) {
                KVO_LOG_WARNING(kLogger,
                                "PplnWrapTrackObjectsClassify.OutputReader: _pipeline Exiting for Pipeline::OutputEof  "
                                "countFramesProgress="
                                    << countFramesProgress);
                // The break alone ends the loop. The flag also records that the reader has
                // stopped.
                _stopOutputReader = true;
                break;
            }
            // Every value of the frame was read, so the next frame stays aligned.
            const std::optional<std::int64_t> micros = frameTimestampMicros(frame.timestamp);
            if (!micros) {
                KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.OutputReader: ERROR "
                                           << unusableTimestampText(frame.timestamp)
                                           << "  countFramesProgress=" << countFramesProgress << "  frame skipped");
                // Skips storing and analytics for this frame only. Reading continues with the next
                // pass.
                continue;
            }
            const std::int64_t frameTimestamp = *micros;

            // Progress is sent on frames 0, 20, 40 and so on, with the count as the frame number.
            if (countFramesProgress % kInterval == 0) {
                KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.OutputReader: countFramesProgress="
                                          << countFramesProgress << "  kInterval");
                sendSubscribed("progress", {{"status", "running"}, {"result", {{"framenumber", countFramesProgress}}}});
            }
            if (!storeTracks(frameTimestamp, frame)) {
                KVO_LOG_WARNING(kLogger, "PplnWrapTrackObjectsClassify.OutputReader: updateTracksAll FAILED");
                failReader("updateTracksAll FAILED at frame " + std::to_string(countFramesProgress));
                // failReader has set _stopOutputReader, so continue goes back to the loop test and
                // ends the loop.
                continue;
            }
            // Analytics run only after storeTracks succeeded for the same frame, so every track id
            // in `frame` already exists in the store.
            if (countFramesProgress % kAnalyticsInterval == 0) {
                // A null result means success, and also a demuxer failure, which is only logged.
                // Any non-null value is the name of the step that failed.
                if (const char* failed = analyseFrame(frameTimestamp, frame)) {
                    KVO_LOG_WARNING(kLogger, "PplnWrapTrackObjectsClassify.OutputReader: " << failed << " FAILED");
                    failReader(std::string(failed) + " FAILED at frame " + std::to_string(countFramesProgress));
                }
            }
        }
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, "PplnWrapTrackObjectsClassify.OutputReader: ERROR e="
                                   << kvo::log::clientTextForLog(e.what())
                                   << "  countFramesProgress=" << countFramesProgress);
        failReader(std::string(e.what()) + " at frame " + std::to_string(countFramesProgress));
    } catch (...) {
        // Non-standard exceptions are reported without a log line, because there is no message to
        // print.
        failReader("unknown error at frame " + std::to_string(countFramesProgress));
    }
    KVO_LOG_INFO(kLogger,
                 "PplnWrapTrackObjectsClassify.OutputReader: exit with countFramesProgress=" << countFramesProgress);
}

// Called only from the reader thread. It sets the failure flag before the stop flag, so anything
// that sees the stop can also see why.
void PplnWrapTrackObjectsClassify::failReader(const std::string& why) {
    _outputReaderFailed = true;
    _stopOutputReader = true;
    _pipeline->gracefulStop();
    try {
        // A send error is logged and swallowed, because failReader is also called from
        // OutputReader's catch handlers.
        sendFailed("Output reader FAILED: " + why);
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger,
                      "PplnWrapTrackObjectsClassify.failReader: ERROR e=" << kvo::log::clientTextForLog(e.what()));
    }
}

// Returns null on success or on a demuxer failure. Otherwise it returns the name of the first
// failing sub-pipeline run or attribute update. If a sub-pipeline fails, applyAttributes is not
// called, so no track gets partial results for the frame.
const char* PplnWrapTrackObjectsClassify::analyseFrame(std::int64_t frameTimestamp, const TCFrame& frame) {
    TCSelections selected;
    if (!selectTracks(frame, selected)) {
        KVO_LOG_WARNING(kLogger,
                        "PplnWrapTrackObjectsClassify.OutputReader: trackedObjectsDemuxerForAnalytics FAILED ... try "
                        "to continue");
        return nullptr;
    }
    TCAnalytics results;
    // The order is MMC, then LPR, then face. A sub-pipeline with no selected boxes counts as
    // success and leaves its results empty.
    if (const char* failed = firstFailing({
            {"runSubpipelineMMC", [&] { return runSubpipelineMMC(frame.image, selected.vehicles, results.mmc); }},
            {"runSubpipelineLPR", [&] { return runSubpipelineLPR(frame.image, selected.plates, results.lpr); }},
            {"runSubpipelineFace", [&] { return runSubpipelineFace(frame.image, selected.faces, results.face); }},
        })) {
        return failed;
    }
    return applyAttributes(frameTimestamp, frame, selected, results);
}

bool PplnWrapTrackObjectsClassify::storeTracks(std::int64_t frameTimestamp, const TCFrame& frame) {
    return updateTracksAll(frameTimestamp, frame.trackIDs, frame.trackBoxes, frame.trackCrops, frame.trackLabels,
                           frame.trackScores);
}

bool PplnWrapTrackObjectsClassify::selectTracks(const TCFrame& frame, TCSelections& selected) {
    return trackedObjectsDemuxer(frame.trackIDs, frame.trackBoxes, frame.trackLabels, selected.vehicles,
                                 selected.plates, selected.faces, selected.persons);
}

const char* PplnWrapTrackObjectsClassify::applyAttributes(std::int64_t frameTimestamp, const TCFrame& frame,
                                                          const TCSelections& selected, const TCAnalytics& results) {
    // The full frame lists are passed, not the selections. Each update step matches result ids
    // against all of the frame's tracks.
    const auto& ids = frame.trackIDs;
    const auto& crops = frame.trackCrops;
    return firstFailing({
        {"updateTracksLP", [&] { return updateTracksLP(frameTimestamp, ids, crops, results.lpr); }},
        {"updateTracksCar", [&] { return updateTracksCar(frameTimestamp, ids, crops, results.mmc); }},
        {"updateTracksFace", [&] { return updateTracksFace(frameTimestamp, ids, crops, results.face); }},
        {"updateTracksPerson",
         [&] { return updateTracksPerson(frameTimestamp, ids, crops, frame.trackScores, selected.persons.ids); }},
    });
}

// An empty selection returns true without touching _pipelineMMC, so `results` stays empty.
// Otherwise one synchronous pass writes the frame and the vehicles, then reads all seven MMC
// outputs.
bool PplnWrapTrackObjectsClassify::runSubpipelineMMC(const kvo::Mat& frame, const ClassSelection& vehicles,
                                                     MMCResults& results) {
    if (vehicles.boxes.empty()) return true;
    const bool ran =
        runOnce(*_pipelineMMC, {"runSubpipelineMMC", "_pipelineMMC"}, frame, vehicles, [&](kvo::Pipeline& p) {
            // Read in the order of kMMCOutputs. Result ids come from the sub-pipeline, so their
            // order can differ from vehicles.ids.
            readInto(p, s::kResultIDs, results.ids);
            readInto(p, s::kMakeModels, results.makeModels);
            readInto(p, s::kMakeModelScores, results.makeModelScores);
            readInto(p, s::kMakeModelStables, results.makeModelStables);
            readInto(p, s::kColors, results.colors);
            readInto(p, s::kColorScores, results.colorScores);
            readInto(p, s::kColorStables, results.colorStables);
        });
    if (ran) KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.runSubpipelineMMC: exit");
    return ran;
}

bool PplnWrapTrackObjectsClassify::runSubpipelineLPR(const kvo::Mat& frame, const ClassSelection& plates,
                                                     LPRResults& results) {
    if (plates.boxes.empty()) return true;
    KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.runSubpipelineLPR: run lpBoxes.size=" << plates.boxes.size());
    // The sub-pipeline answers in the order of the plates written, without ids.
    results.ids = plates.ids;
    const bool ran =
        runOnce(*_pipelineLPR, {"runSubpipelineLPR", "_pipelineLPR"}, frame, plates, [&](kvo::Pipeline& p) {
            readInto(p, s::kResultStrings, results.strings);
            readInto(p, s::kResultStringScores, results.stringScores);
            readInto(p, s::kResultStringStables, results.stringStables);
            readInto(p, s::kResultStates, results.states);
            readInto(p, s::kResultStateScores, results.stateScores);
            readInto(p, s::kResultStateStables, results.stateStables);
        });
    if (!ran) return false;
    KVO_LOG_DETAIL(kLogger,
                   "PplnWrapTrackObjectsClassify.runSubpipelineLPR: read outputs  size(s)=" << results.strings.size());
    KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.runSubpipelineLPR: exit");
    return true;
}

bool PplnWrapTrackObjectsClassify::runSubpipelineFace(const kvo::Mat& frame, const ClassSelection& faces,
                                                      FaceResults& results) {
    // An empty selection returns true and leaves `results` empty. Otherwise one pass reads all
    // eight face outputs, ids included.
    if (faces.boxes.empty()) return true;
    KVO_LOG_INFO(kLogger, "PplnWrapTrackObjectsClassify.runSubpipelineFace: faceBoxes.size="
                              << faces.boxes.size() << "  faceTrackIDsIn.length=" << faces.ids.size());
    const bool ran =
        runOnce(*_pipelineFace, {"runSubpipelineFace", "_pipelineFace"}, frame, faces, [&](kvo::Pipeline& p) {
            readInto(p, s::kResultIDs, results.ids);
            readInto(p, s::kResultAges, results.ages);
            readInto(p, s::kResultAgeScores, results.ageScores);
            readInto(p, s::kResultAgeStables, results.ageStables);
            readInto(p, s::kResultGenders, results.genders);
            readInto(p, s::kResultGenderScores, results.genderScores);
            readInto(p, s::kResultGenderStables, results.genderStables);
            readInto(p, s::kResultFaceScores, results.faceScores);
        });
    if (!ran) return false;
    KVO_LOG_DETAIL(kLogger, "PplnWrapTrackObjectsClassify.runSubpipelineFace: exit  faceAges.length="
                                << results.ages.size() << "  faceTrackIDsOut.size=" << results.ids.size());
    return true;
}
