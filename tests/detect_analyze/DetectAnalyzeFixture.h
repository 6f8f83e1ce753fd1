// The detect-and-analyse job without its engine: a hub collects what it sends to one client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/common/boxText.h"
#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "tests/support/HubFixture.h"

namespace da_test {

using nlohmann::json;
using Box = kvo::Rect<float>;

// Reaches the job's rules and maps.
class TestJob : public PplnWrapDetectAnalyze {
public:
    using PplnWrapDetectAnalyze::_tracksFace;
    using PplnWrapDetectAnalyze::_tracksLP;
    using PplnWrapDetectAnalyze::_tracksPerson;
    using PplnWrapDetectAnalyze::_tracksVehicle;
    using PplnWrapDetectAnalyze::expireAndClose;
    using PplnWrapDetectAnalyze::linkPlatesToVehicles;
    using PplnWrapDetectAnalyze::PplnWrapDetectAnalyze;
    using PplnWrapDetectAnalyze::rewriteThumbnail;
    using PplnWrapDetectAnalyze::updateTracksAll;
};

// One set of outputs per kind, in the order update passes them to updateTracksAll: plate, vehicle,
// person, face.
struct Frame {
    DAFrameOutputs lp, vehicle, person, face;
};

// 8 x 8 unless sizes are given.
inline kvo::Mat crop(int rows = 8, int cols = 8) { return kvo::Mat(rows, cols); }

// Pushes one entry onto each of the four parallel vectors, so index i in every vector describes
// the same detection. addPlate and addVehicle also push onto their own vectors, which keeps those
// the same length.
inline void addBase(DAFrameOutputs& o, std::int32_t id, float det, Box box, kvo::Mat image) {
    o.detScores.push_back(det);
    o.trackIDs.push_back(id);
    o.trackBoxes.push_back(box);
    o.trackCrops.push_back(image);
}

inline void addPlate(DAFrameOutputs& o, std::int32_t id, float det, Box box, const std::string& text, float textScore,
                     const std::string& region = "us", float regionScore = 0.5f, kvo::Mat image = crop()) {
    addBase(o, id, det, box, image);
    o.strings.push_back(text);
    o.stringScores.push_back(textScore);
    o.regions.push_back(region);
    o.regionScores.push_back(regionScore);
}

inline void addVehicle(DAFrameOutputs& o, std::int32_t id, float det, Box box, const std::string& label = "car",
                       const std::string& makeModel = "car:Make:Model", float makeModelScore = 0.5f,
                       const std::string& color = "red", float colorScore = 0.5f, kvo::Mat image = crop()) {
    addBase(o, id, det, box, image);
    o.labels.push_back(label);
    o.makeModels.push_back(makeModel);
    o.makeModelScores.push_back(makeModelScore);
    o.colors.push_back(color);
    o.colorScores.push_back(colorScore);
}

// Persons carry only the base fields, with a 10 x 10 box at the origin by default.
inline void addPerson(DAFrameOutputs& o, std::int32_t id, float det, Box box = {0, 0, 10, 10},
                      kvo::Mat image = crop()) {
    addBase(o, id, det, box, image);
}

// The payload sits under the key the msgtype names: {"msgtype": "frame", "frame": {...}} gives the
// inner object. at throws if either key is missing.
inline const json& payloadOf(const json& message) { return message.at(message.at("msgtype").get<std::string>()); }

class DetectAnalyzeTest : public OneClientHubTest {
protected:
    static constexpr std::int32_t kRequestID = 7;

    // The base is set up first, so the hub exists before the request stores its address. The job
    // is built on that request.
    void SetUp() override {
        OneClientHubTest::SetUp();
        request = std::make_shared<RequestInfo>("VideoDetectAnalyze", kKey, kRequestID, &hub);
        job = std::make_shared<TestJob>(request);
    }

    static std::vector<std::string> typesOf(const std::vector<json>& messages) {
        std::vector<std::string> types;
        for (const auto& m : messages) types.push_back(m.at("msgtype"));
        return types;
    }

    // Defaults the frame image to 16 x 16.
    bool update(std::int64_t t, const Frame& f, const kvo::Mat& image = kvo::Mat(16, 16)) {
        return job->updateTracksAll(t, image, f.lp, f.vehicle, f.person, f.face);
    }

    std::shared_ptr<RequestInfo> request;
    std::shared_ptr<TestJob> job;
};

}  // namespace da_test
