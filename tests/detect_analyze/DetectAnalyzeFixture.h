#pragma once

// The detect-and-analyse job without its engine: a hub initialised with the
// shipped schema collects what the job sends to one keyed client.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

struct Frame {
    DAFrameOutputs lp, vehicle, person, face;
};

inline kvo::Mat crop(int rows = 8, int cols = 8) { return kvo::Mat(rows, cols); }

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

inline void addPerson(DAFrameOutputs& o, std::int32_t id, float det, Box box = {0, 0, 10, 10},
                      kvo::Mat image = crop()) {
    addBase(o, id, det, box, image);
}

inline const json& payloadOf(const json& message) { return message.at(message.at("msgtype").get<std::string>()); }

class DetectAnalyzeTest : public HubTest {
protected:
    static inline int clientSlot = 0;
    static constexpr ClientHandle kClient = &clientSlot;
    static inline const std::string kKey = "0123456789abcdef0123456789abcdef";
    static constexpr std::int32_t kRequestID = 7;

    void SetUp() override {
        HubTest::SetUp();
        ASSERT_TRUE(hub.Init(writes.callback()));
        connectKeyed(hub, kClient, kKey);
        request = std::make_shared<RequestInfo>("VideoDetectAnalyze", kKey, kRequestID, &hub);
        job = std::make_shared<TestJob>(request);
    }

    // Messages written to the client since the last call, parsed.
    std::vector<json> take() {
        const std::vector<std::string> texts = writes.textsFor(kClient);
        std::vector<json> out;
        for (; taken < texts.size(); ++taken) out.push_back(json::parse(texts[taken]));
        return out;
    }

    static std::vector<std::string> typesOf(const std::vector<json>& messages) {
        std::vector<std::string> types;
        for (const auto& m : messages) types.push_back(m.at("msgtype"));
        return types;
    }

    bool update(std::int64_t t, const Frame& f, const kvo::Mat& image = kvo::Mat(16, 16)) {
        return job->updateTracksAll(t, image, f.lp, f.vehicle, f.person, f.face);
    }

    WriteLog writes;
    MessageHandler hub;
    std::shared_ptr<RequestInfo> request;
    std::shared_ptr<TestJob> job;
    std::size_t taken = 0;
};

}  // namespace da_test
