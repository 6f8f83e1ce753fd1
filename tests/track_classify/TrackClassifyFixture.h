// The track-and-classify job without its engine: a hub collects what it sends to one client.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "tests/support/HubFixture.h"

namespace tc_test {

using nlohmann::json;
using Box = kvo::Rect<float>;

// Reaches the job's rules, store and thresholds.
class TestJob : public PplnWrapTrackObjectsClassify {
public:
    using PplnWrapTrackObjectsClassify::_objectsByTrackID;
    using PplnWrapTrackObjectsClassify::_thresholdLPregion;
    using PplnWrapTrackObjectsClassify::_thresholdMMCColor;
    using PplnWrapTrackObjectsClassify::_thresholdMMCMakeModel;
    using PplnWrapTrackObjectsClassify::_trackedFrames;
    using PplnWrapTrackObjectsClassify::buildOutputJson;
    using PplnWrapTrackObjectsClassify::getOutFilePath;
    using PplnWrapTrackObjectsClassify::PplnWrapTrackObjectsClassify;
    using PplnWrapTrackObjectsClassify::rewriteThumbnail;
    using PplnWrapTrackObjectsClassify::trackedObjectsDemuxer;
    using PplnWrapTrackObjectsClassify::updateTracksAll;
    using PplnWrapTrackObjectsClassify::updateTracksCar;
    using PplnWrapTrackObjectsClassify::updateTracksFace;
    using PplnWrapTrackObjectsClassify::updateTracksLP;
    using PplnWrapTrackObjectsClassify::updateTracksPerson;
};

// One track of a main-pipeline frame.
struct Track {
    // Most tests give only id and label, e.g. {4, "car"}, and take the defaults below: a 10 by 10
    // box at the origin, score 0.5, an 8 by 8 crop.
    std::int32_t id;
    std::string label;
    Box box = {0, 0, 10, 10};
    float score = 0.5f;
    kvo::Mat crop = kvo::Mat(8, 8);
};

// A crop of one colour, BGR.
inline kvo::Mat solidCrop(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    // Each pixel's three bytes sit at offset c * 3 of its row and get blue, green and red in that
    // order.
    kvo::Mat image(16, 16);
    for (int r = 0; r < image.rows(); ++r) {
        for (int c = 0; c < image.cols(); ++c) {
            std::uint8_t* p = image.ptr(r) + c * 3;
            p[0] = blue, p[1] = green, p[2] = red;
        }
    }
    return image;
}

// A message keeps its payload under the key its own msgtype names, e.g. {"msgtype": "object",
// "object": {...}} gives the inner object; at throws if either key is missing.
inline const json& payloadOf(const json& message) { return message.at(message.at("msgtype").get<std::string>()); }

// A job whose request writes thumbnails into a fresh folder and sends every
// "frame" and "object" message at once.
class TrackClassifyTest : public OneClientHubTest {
protected:
    static constexpr std::int32_t kRequestID = 11;

    void SetUp() override {
        OneClientHubTest::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "vexa-tc-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of pattern in place and creates the folder; the ASSERT stops
        // SetUp if that fails.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        // The request is built before the job because the job is constructed from it, with
        // thumbnails routed to the fresh folder.
        request = std::make_shared<RequestInfo>("VideoTrackObjectsClassify", kKey, kRequestID, &hub);
        request->setString("outputThumbsPath", folder.string());
        request->addSubscribed("frame", 1);
        request->addSubscribed("object", 1);
        job = std::make_shared<TestJob>(request);
    }
    void TearDown() override {
        // remove_all with an error code does not throw, so a folder already gone does not fail
        // teardown.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        OneClientHubTest::TearDown();
    }

    // Feeds one main-pipeline frame; the lists stay parallel.
    bool frame(std::int64_t t, const std::vector<Track>& tracks) {
        // ids and crops are members and are replaced each call, so the rules called after a frame
        // see that frame's lists; boxes, labels and scores stay local.
        ids.clear();
        std::vector<Box> boxes;
        crops.clear();
        std::vector<std::string> labels;
        std::vector<float> scores;
        for (const Track& track : tracks) {
            ids.push_back(track.id);
            boxes.push_back(track.box);
            crops.push_back(track.crop);
            labels.push_back(track.label);
            scores.push_back(track.score);
        }
        return job->updateTracksAll(t, ids, boxes, crops, labels, scores);
    }

    // at throws std::out_of_range for an id the store lacks.
    TrackedObject& object(std::int32_t id) { return *job->_objectsByTrackID.at(id); }

    // Keeps only the payloads of messages whose msgtype equals type; the rest of what take()
    // returned is dropped.
    std::vector<json> takeOfType(const std::string& type) {
        std::vector<json> out;
        for (const json& message : take()) {
            if (message.at("msgtype") == type) out.push_back(payloadOf(message));
        }
        return out;
    }

    static std::vector<std::string> typesOf(const std::vector<json>& messages) {
        std::vector<std::string> types;
        for (const auto& m : messages) types.push_back(m.at("msgtype"));
        return types;
    }

    std::filesystem::path folder;
    std::shared_ptr<RequestInfo> request;
    std::shared_ptr<TestJob> job;
    // The last frame's ids and crops, for the rules' calls.
    std::vector<std::int32_t> ids;
    std::vector<kvo::Mat> crops;
};

}  // namespace tc_test
