// The face-analytics decision plug-in: registers the sub-pipeline "Arbiton" while the library loads.
#include "plugins/common/SubpipelineGraph.hpp"

namespace {

using vexa::plugins::SubpipelineGraph;

// Per-track stable gender, age and emotion with their scores and flags, and
// a face score, for the track ids of ${query}. ${resultIDs} (node 1) is the
// query of nodes 2, 3 and 7.
constexpr SubpipelineGraph kArbiton{
    "Arbiton",
    {
        // 1: gender.
        {"TrackAnalyticsBasic<int, string>",
         {{"ids", "${ids}"}, {"labels", "${genders}"}, {"query", "${query}"}, {"scores", "${genderScores}"}},
         {{"resultIDs", "${resultIDs}"},
          {"resultLabels", "${resultGenders}"},
          {"resultScores", "${resultGenderScores}"},
          {"resultStables", "${resultGenderStables}"}},
         {{"historySize", "${historySize}"},
          {"scoreThresholdInput", "${scoreThresholdInput}"},
          {"scoreThresholdStable", "${scoreThresholdStable}"},
          {"sync", "${sync}"},
          {"wildcardQuery", "${wildcardQuery}"},
          {"labelGroupingPercent", "0"}}},
        // 2: age.
        {"TrackAnalyticsBasic<int, float>",
         {{"ids", "${ids}"}, {"labels", "${ages}"}, {"query", "${resultIDs}"}, {"scores", "${ageScores}"}},
         {{"resultLabels", "${resultAges}"},
          {"resultScores", "${resultAgeScores}"},
          {"resultStables", "${resultAgeStables}"}},
         {{"historySize", "${historySize}"},
          {"scoreThresholdInput", "${scoreThresholdInput}"},
          {"scoreThresholdStable", "${scoreThresholdStable}"},
          {"sync", "${sync}"},
          {"wildcardQuery", "${wildcardQuery}"},
          {"labelGroupingPercent", "10"}}},
        // 3: emotion, with its own history size and query mode.
        {"TrackAnalyticsMapString<int>",
         {{"ids", "${ids}"}, {"query", "${resultIDs}"}, {"stringMaps", "${emotionMaps}"}},
         {{"resultBestStrings", "${resultEmotions}"},
          {"resultScores", "${resultEmotionScores}"},
          {"resultStables", "${resultEmotionStables}"},
          {"resultStringMaps", "${resultEmotionMaps}"}},
         {{"sync", "${sync}"}, {"historySize", "10"}, {"wildcardQuery", "false"}}},
        // 4: face scores into "m".
        {"ScoreFaces",
         {{"ageScores", "${ageScores}"},
          {"boxes", "${faceBoxes}"},
          {"emotionScores", "${emotionScores}"},
          {"frontals", "${frontals}"},
          {"genderScores", "${genderScores}"},
          {"pitches", "${pitches}"},
          {"rolls", "${rolls}"},
          {"yaws", "${yaws}"}},
         {{"faceScores", "m"}},
         {}},
        // 5, 6: the ids joined to an empty list, as the labels "b" of node 7.
        {"ValueSource<List<int>>", {}, {{"output", "n"}}, {{"once", "false"}, {"value", "[]"}}},
        {"CatLists<int>", {{"b", "${ids}"}, {"a", "n"}}, {{"output", "b"}}, {}},
        // 7: face score per track, with its own thresholds.
        {"TrackAnalyticsBasic<int, int>",
         {{"ids", "${ids}"}, {"query", "${resultIDs}"}, {"labels", "b"}, {"scores", "m"}},
         {{"resultScores", "${resultFaceScores}"}},
         {{"historySize", "${historySize}"},
          {"sync", "${sync}"},
          {"wildcardQuery", "${wildcardQuery}"},
          {"labelGroupingPercent", "0"},
          {"scoreThresholdInput", "0.01"},
          {"scoreThresholdStable", "0.01"}}},
    },
    {
        {"historySize", "10"},
        {"resultAgeScores", "-"},
        {"resultAgeStables", "-"},
        {"resultAges", "-"},
        {"resultEmotionMaps", "-"},
        {"resultEmotionScores", "-"},
        {"resultEmotionStables", "-"},
        {"resultEmotions", "-"},
        {"resultFaceScores", "-"},
        {"resultGenderScores", "-"},
        {"resultGenderStables", "-"},
        {"resultGenders", "-"},
        {"scoreThresholdInput", "0.01"},
        {"scoreThresholdStable", "0.01"},
        {"sync", "false"},
        {"wildcardQuery", "false"},
    },
};
static_assert(vexa::plugins::inByteOrder(kArbiton.defaults));

void registerArbitonSubpipeline() { vexa::plugins::registerSubpipelineGraph(kArbiton); }

// The library's only effect: it runs while the library is being loaded.
const bool registered = (registerArbitonSubpipeline(), true);

}  // namespace
