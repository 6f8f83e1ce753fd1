// The face enrolment job: adds the faces of listed images to a face database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/jobs/PplnWrap.h"
#include "server/messaging/RequestInfo.h"

// Enrols the faces of a list of image files into a face database under one
// object id. Passes parameters only, reads no outputs and returns no result.
// Never reused. Start and Wait run on one worker thread; MatchesRequestInfo
// may run on any thread.
class PplnWrapFaceTrain : public PplnWrap {
public:
    explicit PplnWrapFaceTrain(std::shared_ptr<RequestInfo> requestInfo);
    ~PplnWrapFaceTrain() override;

    // Loads the enrolment pipeline's configuration. Returns true; loading failures throw.
    bool CreatePipeline() override;
    // Checks the database path and applies the parameters, then builds and
    // starts the pipeline. False after a failed check (a "failed" progress
    // has gone to the client); engine failures throw.
    bool Start() override;
    // Blocks until the pipeline has finished, then deletes it; `result` is
    // untouched. False without a pipeline; engine failures throw.
    bool Wait(nlohmann::json& result) override;
    // True for a "RecoAddFaces" request with the same "groupID" and
    // "dbFaces"; a cancel never matches.
    bool MatchesRequestInfo(std::shared_ptr<RequestInfo> request) override;

    // "[<folder>/<item>,...]" and "[<objectID>,...]" (one id per item) from
    // the comma-separated `fileList`: no trimming, an empty list gives no
    // item, a final comma adds none, two commas in a row give an empty item.
    // Returns true.
    static bool buildImagesAndIDsLists(const std::string& imagesPath, const std::string& fileList,
                                       std::int32_t objectID, std::string& images, std::string& idsText);

protected:
    // Checks "dbFaces" (no NUL byte, a regular file or nothing yet, its
    // parent an existing directory) and applies "DATABASE", "IMAGES" and "IDS". False after a failed check,
    // with the failure sent to the client.
    bool setParams();
    const char* logName() const override;
};
