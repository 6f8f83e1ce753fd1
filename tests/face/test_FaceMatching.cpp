// Which requests an identification or enrolment job matches, and the factory that creates them.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "jobs/face/PplnWrapFaceTrain.h"
#include "jobs/face/PplnWrapRecoFace.h"
#include "server/jobs/createJob.h"
#include "server/jobs/pipelineTypes.h"
#include "tests/face/FaceRequests.h"
#include "tests/support/LogCapture.h"

using vexa::test::faceRequest;

namespace {

// One request with the expected answer of the identification job and of the enrolment job, each
// asked under its own pipeline type.
struct MatchCase {
    const char* what;
    std::shared_ptr<RequestInfo> request;
    bool identifyMatches;
    bool enrolMatches;
};

// Cancels share the jobs' group and database and use request ID 99, so only the type and the
// target can make them differ.
std::shared_ptr<RequestInfo> cancelOf(std::int32_t target) {
    auto cancel = faceRequest(kPipelineTypeCancel, "g1", "/db/faces.db", 99);
    cancel->setInt("targetRequestID", target);
    return cancel;
}

}  // namespace

TEST(FaceJobMatching, TypeDatabaseAndForEnrolmentTheGroupMustBeEqual) {
    constexpr std::int32_t kJobRequest = 7;
    // Both jobs use group g1, database /db/faces.db and request 7, which is the target used by one
    // of the cancels below.
    PplnWrapRecoFace identify(faceRequest(kPipelineTypeRecoFace, "g1", "/db/faces.db", kJobRequest));
    PplnWrapFaceTrain enrol(faceRequest(kPipelineTypeRecoAddFaces, "g1", "/db/faces.db", kJobRequest));

    // Each row is asked with the job's own type unless it tests the type.
    const MatchCase cases[] = {
        {"same group and database", faceRequest("", "g1", "/db/faces.db"), true, true},
        {"another group", faceRequest("", "g2", "/db/faces.db"), true, false},
        {"another database", faceRequest("", "g1", "/db/other.db"), false, false},
        {"database differing in case", faceRequest("", "g1", "/db/Faces.db"), false, false},
        {"no database", faceRequest("", "g1", ""), false, false},
    };
    // The type is overwritten before each call, so a row differs only in group and database. The
    // rows show that identification ignores the group, enrolment requires it, and both need the
    // same database path, compared case-sensitively, with an empty path never matching.
    for (const auto& c : cases) {
        c.request->pipelineType = kPipelineTypeRecoFace;
        EXPECT_EQ(identify.MatchesRequestInfo(c.request), c.identifyMatches) << c.what;
        c.request->pipelineType = kPipelineTypeRecoAddFaces;
        EXPECT_EQ(enrol.MatchesRequestInfo(c.request), c.enrolMatches) << c.what;
    }

    // Same elements under the other job's type, and cancels, also one naming the job's request.
    for (const auto& other :
         {faceRequest(kPipelineTypeRecoAddFaces, "g1", "/db/faces.db"), cancelOf(kJobRequest), cancelOf(-1)}) {
        EXPECT_FALSE(identify.MatchesRequestInfo(other)) << other->pipelineType;
    }
    for (const auto& other :
         {faceRequest(kPipelineTypeRecoFace, "g1", "/db/faces.db"), cancelOf(kJobRequest), cancelOf(-1)}) {
        EXPECT_FALSE(enrol.MatchesRequestInfo(other)) << other->pipelineType;
    }
}

TEST(FaceJobMatching, LogsNameTheFailedRuleWithTheJobsOwnValue) {
    vexa::test::LogCapture log;
    PplnWrapRecoFace identify(faceRequest(kPipelineTypeRecoFace, "g1", "/db/faces.db"));
    PplnWrapFaceTrain enrol(faceRequest(kPipelineTypeRecoAddFaces, "g1", "/db/faces.db"));

    identify.MatchesRequestInfo(cancelOf(1));
    identify.MatchesRequestInfo(faceRequest(kPipelineTypeRecoFace, "g1", "/db/other.db"));
    // This call differs only in group, so it is the identification job's one match; the next
    // assertions expect exactly one "match" line.
    identify.MatchesRequestInfo(faceRequest(kPipelineTypeRecoFace, "g9", "/db/faces.db"));
    EXPECT_TRUE(log.contains("PplnWrapRecoFace.MatchesRequestInfo: fail for pipelineType=cancel"));
    // The failure line shows the job's own database, not the request's /db/other.db.
    EXPECT_TRUE(log.contains("PplnWrapRecoFace.MatchesRequestInfo: fail for dbFaces=/db/faces.db"));
    EXPECT_EQ(log.countContaining("PplnWrapRecoFace.MatchesRequestInfo: match"), 1u);

    enrol.MatchesRequestInfo(cancelOf(1));
    // Each enrolment call breaks one rule, so no "match" line may be logged.
    enrol.MatchesRequestInfo(faceRequest(kPipelineTypeRecoAddFaces, "g2", "/db/faces.db"));
    enrol.MatchesRequestInfo(faceRequest(kPipelineTypeRecoAddFaces, "g1", "/db/other.db"));
    EXPECT_TRUE(log.contains("PplnWrapFaceTrain.MatchesRequestInfo: fail for pipelineType=cancel"));
    // The group failure shows the job's g1, not the request's g2.
    EXPECT_TRUE(log.contains("PplnWrapFaceTrain.MatchesRequestInfo: fail for groupID=g1"));
    EXPECT_TRUE(log.contains("PplnWrapFaceTrain.MatchesRequestInfo: fail for dbFaces=/db/faces.db"));
    EXPECT_EQ(log.countContaining("PplnWrapFaceTrain.MatchesRequestInfo: match"), 0u);
}

TEST(FaceJobFactory, CreatesTheFaceJobsByPipelineTypeAndOnlyIdentificationIsReusable) {
    auto identify = createJobForPipelineType(faceRequest(kPipelineTypeRecoFace, "g", "/db/f.db"));
    auto enrol = createJobForPipelineType(faceRequest(kPipelineTypeRecoAddFaces, "g", "/db/f.db"));
    ASSERT_NE(dynamic_cast<PplnWrapRecoFace*>(identify.get()), nullptr);
    ASSERT_NE(dynamic_cast<PplnWrapFaceTrain*>(enrol.get()), nullptr);
    EXPECT_TRUE(identify->IsReusable());
    EXPECT_FALSE(enrol->IsReusable());
    // The video face type gets no job from the factory, shown by a null result.
    EXPECT_EQ(createJobForPipelineType(faceRequest(kPipelineTypeRecoFaceVideo, "g", "/db/f.db")), nullptr);
}
