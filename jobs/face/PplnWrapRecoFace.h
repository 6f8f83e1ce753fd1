// The face identification job: a reusable pipeline per face database.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/jobs/PplnWrap.h"
#include "server/messaging/RequestInfo.h"

// Identifies the faces of one image against the request's face database. The
// only reusable job: its pipeline keeps running between requests for the
// same database, each of which writes one image path and reads one answer.
// Start and Wait run on one worker thread at a time; MatchesRequestInfo may
// run on any thread.
class PplnWrapRecoFace : public PplnWrap {
public:
    explicit PplnWrapRecoFace(std::shared_ptr<RequestInfo> requestInfo);
    ~PplnWrapRecoFace() override;

    // Loads the identification pipeline's configuration unless a pipeline
    // already runs. Returns true; loading failures throw.
    bool CreatePipeline() override;
    // Clears the last answer; builds and starts the pipeline when there is
    // none. False (pipeline dropped) when the engine refuses to start it;
    // other failures throw.
    bool Start() override;
    // Answers the request's image into `result` ({"faces": [...]}). False
    // without a pipeline. Engine failures drop the pipeline, then propagate.
    bool Wait(nlohmann::json& result) override;
    // True for a "RecoFace" request naming the same "dbFaces"; a cancel never matches.
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo> request) override;
    // The bytes its pipeline keeps loaded (the database's vectors); 0
    // without one. Any thread; takes _mutex.
    std::size_t HeldBytes() override;

    // {"faces": [{"id", "score"}...]} over the shorter of the two lists; a
    // score that is not finite is null. Logs an error when the lengths differ.
    static void jsonifyResult(nlohmann::json& result, const std::vector<std::int32_t>& ids,
                              const std::vector<float>& scores);

protected:
    // Applies "DATABASE"; false (error log) when a pipeline already exists,
    // or with a "failed" progress sent when "dbFaces" holds a NUL byte.
    bool setParams();
    // Builds _pipeline; virtual so a test can substitute an engine that fails to start.
    virtual void buildPipeline();
    // Releases the pipeline so the next request builds a fresh one.
    void dropPipeline();
    const char* logName() const override;

    std::vector<std::int32_t> ids;
    std::vector<float> scores;
};
