// The face enrolment plug-in: registers the sub-pipeline "Vantor" while the library loads.
#include "plugins/common/SubpipelineGraph.hpp"

namespace {

using vexa::plugins::Binding;
using vexa::plugins::SubpipelineGraph;

// The options both no-op nodes (1 and 16) carry.
constexpr std::initializer_list<Binding> kNoopOptions{
    {"batchSize", "1"},     {"confidenceThreshold", "-1"}, {"gpuDevice", "-1"},
    {"mean", "1.0"},        {"meanValue", "{}"},           {"pad", "false"},
    {"scaleFactor", "1.0"}, {"shuffle", "false"},          {"subtractMean", "false"},
};

// Crops each face of ${image} at ${box}, poses it, aligns frontal faces on
// their landmarks (others are resized), and inserts the normalised features
// of found faces (all, or only frontal ones) under ${id}. Comments give the
// node numbers the flow is described by.
constexpr SubpipelineGraph kVantor{
    "Vantor",
    {
        // 1
        {"Noop", {{"input", "${frontal}"}}, {}, kNoopOptions},
        // 2 to 7: keep found faces, then found frontal ones.
        {"FilterStream", {{"filter", "${foundFace}"}, {"value", "${id}"}}, {{"filteredValue", "m"}}, {}},
        {"FilterStream", {{"filter", "${foundFace}"}, {"value", "${frontal}"}}, {{"filteredValue", "n"}}, {}},
        {"FilterStream", {{"filter", "${foundFace}"}, {"value", "b"}}, {{"filteredValue", "${pose}"}}, {}},
        {"FilterStream", {{"filter", "n"}, {"value", "m"}}, {{"filteredValue", "v"}}, {}},
        {"FilterStream", {{"filter", "${foundFace}"}, {"value", "c"}}, {{"filteredValue", "x"}}, {}},
        {"FilterStream", {{"filter", "n"}, {"value", "x"}}, {{"filteredValue", "z"}}, {}},
        // 8 to 10: all found faces or only frontal ones.
        {"ValueSource<bool>", {}, {{"output", "l"}}, {{"value", "${allFaces}"}, {"once", "true"}}},
        {"BooleanSwitchMuxer",
         {{"cond", "l"}, {"falseSrc", "z"}, {"trueSrc", "x"}},
         {{"dst", "k"}},
         {{"once", "true"}}},
        {"BooleanSwitchMuxer",
         {{"cond", "l"}, {"falseSrc", "v"}, {"trueSrc", "m"}},
         {{"dst", "j"}},
         {{"once", "true"}}},
        // 11
        {"DatabaseInsertFeatures",
         {{"features", "k"}, {"foreignKey", "j"}},
         {{"rowid", "${rowid}"}},
         {{"dbTable", "${dbTable}"},
          {"dbURL", "${dbURL}"},
          {"dbBackend", "SQLite"},
          {"dbPassword", "\"\""},
          {"dbUsername", "\"\""}}},
        // 12 to 15: the pose list.
        {"ValueSource<List<float>>", {}, {{"output", "h"}}, {{"once", "false"}, {"value", "[]"}}},
        {"AppendToList<float>", {{"list", "h"}, {"value", "g"}}, {{"output", "f"}}, {}},
        {"AppendToList<float>", {{"list", "f"}, {"value", "d"}}, {{"output", "s"}}, {}},
        {"AppendToList<float>", {{"list", "s"}, {"value", "a"}}, {{"output", "b"}}, {}},
        // 16
        {"Noop", {{"input", "p"}}, {}, kNoopOptions},
        // 17, 18: features.
        {"FeatureExtractor",
         {{"input", "o"}},
         {{"features", "i"}},
         {{"gpuDevice", "-1"},
          {"modelDir", "models/models-face-reco-large.1"},
          {"modelHeight", "224"},
          {"modelWidth", "224"},
          {"resizeHeight", "256"},
          {"resizeWidth", "256"},
          {"subtractMean", "true"}}},
        {"NormalizeVector", {{"input", "i"}}, {{"output", "c"}}, {{"degree", "2.0"}, {"k", "1.0"}}},
        // 19: crop.
        {"Crop<Vec3b>",
         {{"box", "${box}"}, {"image", "${image}"}},
         {{"output", "u"}},
         {{"clamp", "true"}, {"fillColor", "="}}},
        // 20 to 24: frontal faces one way, others the other.
        {"BooleanSwitchDemuxer",
         {{"cond", "${frontal}"}, {"src", "${image}"}},
         {{"trueDst", "y"}},
         {{"once", "false"}}},
        {"BooleanSwitchDemuxer", {{"cond", "${frontal}"}, {"src", "${box}"}}, {{"trueDst", "t"}}, {{"once", "false"}}},
        {"BooleanSwitchDemuxer", {{"cond", "${frontal}"}, {"src", "u"}}, {{"falseDst", "r"}}, {{"once", "false"}}},
        {"BooleanSwitchMuxer",
         {{"cond", "${frontal}"}, {"falseSrc", "e"}, {"trueSrc", "w"}},
         {{"dst", "o"}},
         {{"once", "false"}}},
        {"BooleanSwitchMuxer",
         {{"cond", "${frontal}"}, {"falseSrc", "q"}, {"trueSrc", "0"}},
         {{"dst", "p"}},
         {{"once", "false"}}},
        // 25 to 33: pose and the frontal test.
        {"FeatureExtractor",
         {{"input", "u"}},
         {{"featuresList", "9"}},
         {{"gpuDevice", "-1"},
          {"meanValue", "[]"},
          {"modelDir", "models/models-face-pose-large.1"},
          {"modelHeight", "224"},
          {"modelWidth", "224"},
          {"resizeHeight", "224"},
          {"resizeWidth", "224"},
          {"subtractMean", "false"}}},
        {"GetListItem<float>", {{"input", "9"}}, {{"output", "g"}}, {{"index", "0"}}},
        {"GetListItem<float>", {{"input", "9"}}, {{"output", "d"}}, {{"index", "1"}}},
        {"GetListItem<float>", {{"input", "9"}}, {{"output", "a"}}, {{"index", "2"}}},
        {"Abs<float>", {{"input", "d"}}, {{"output", "8"}}, {}},
        {"Abs<float>", {{"input", "a"}}, {{"output", "7"}}, {}},
        {"CompareConst<float>",
         {{"a", "8"}},
         {{"result", "6"}},
         {{"b", "${frontalAngle}"}, {"eq", "true"}, {"gt", "false"}, {"lt", "true"}, {"ne", "false"}}},
        {"CompareConst<float>",
         {{"a", "7"}},
         {{"result", "5"}},
         {{"b", "${frontalAngle}"}, {"eq", "true"}, {"gt", "false"}, {"lt", "true"}, {"ne", "false"}}},
        {"BinaryLogical",
         {{"a", "6"}, {"b", "5"}},
         {{"result", "${frontal}"}},
         {{"FalseFalse", "false"}, {"FalseTrue", "false"}, {"TrueFalse", "false"}, {"TrueTrue", "true"}}},
        // 34 to 36: landmarks and alignment.
        {"DlibShapePredictor",
         {{"image", "y"}, {"window", "t"}},
         {{"points", "0"}},
         {{"modelFile", "models/FaceLandmarkFeats/predictor_still.dat"}}},
        {"OptimizeAffineTransformBetweenPointLists",
         {{"dst", "4"}, {"src", "3"}},
         {{"output", "2"}},
         {{"scaleBounds", "100"}}},
        {"WarpAffine",
         {{"image", "y"}, {"transform", "2"}},
         {{"output", "w"}},
         {{"borderColour", "0x000000"}, {"inverted", "true"}, {"size", "[256, 256]"}}},
        // 37
        {"ValueSource<bool>", {}, {{"output", "-"}}, {{"once", "false"}, {"value", "true"}}},
        // 38 to 52: ranges and points of the landmark list.
        {"GetListRange<Vec2f>", {{"input", "0"}}, {{"output", "-"}}, {{"end", "17"}, {"start", "0"}}},
        {"GetListRange<Vec2f>", {{"input", "0"}}, {{"output", "-"}}, {{"end", "22"}, {"start", "17"}}},
        {"GetListRange<Vec2f>", {{"input", "0"}}, {{"output", "-"}}, {{"end", "27"}, {"start", "22"}}},
        {"GetListRange<Vec2f>", {{"input", "0"}}, {{"output", "-"}}, {{"end", "31"}, {"start", "27"}}},
        {"GetListRange<Vec2f>", {{"input", "0"}}, {{"output", "1"}}, {{"end", "36"}, {"start", "31"}}},
        {"GetListItem<Vec2f>", {{"input", "1"}}, {{"output", "M"}}, {{"index", "2"}}},
        {"GetListRange<Vec2f>", {{"input", "0"}}, {{"output", "N"}}, {{"end", "42"}, {"start", "36"}}},
        {"MeanPoints", {{"input", "N"}}, {{"output", "B"}}, {}},
        {"GetListRange<Vec2f>", {{"input", "0"}}, {{"output", "V"}}, {{"end", "48"}, {"start", "42"}}},
        {"MeanPoints", {{"input", "V"}}, {{"output", "C"}}, {}},
        {"GetListRange<Vec2f>", {{"input", "0"}}, {{"output", "X"}}, {{"end", "60"}, {"start", "48"}}},
        {"MeanPoints", {{"input", "X"}}, {{"output", "Z"}}, {}},
        {"GetListItem<Vec2f>", {{"input", "X"}}, {{"output", "L"}}, {{"index", "0"}}},
        {"GetListItem<Vec2f>", {{"input", "X"}}, {{"output", "K"}}, {{"index", "6"}}},
        {"GetListRange<Vec2f>", {{"input", "0"}}, {{"output", "-"}}, {{"end", "68"}, {"start", "60"}}},
        // 53 to 65: the six template points "3".
        {"ValueSource<Vec2f>", {}, {{"output", "J"}}, {{"once", "false"}, {"value", "[90, 76]"}}},
        {"ValueSource<Vec2f>", {}, {{"output", "H"}}, {{"once", "false"}, {"value", "[90, 180]"}}},
        {"ValueSource<Vec2f>", {}, {{"output", "G"}}, {{"once", "false"}, {"value", "[158, 128]"}}},
        {"ValueSource<Vec2f>", {}, {{"output", "F"}}, {{"once", "false"}, {"value", "[204, 88]"}}},
        {"ValueSource<Vec2f>", {}, {{"output", "D"}}, {{"once", "false"}, {"value", "[204, 128]"}}},
        {"ValueSource<Vec2f>", {}, {{"output", "S"}}, {{"once", "false"}, {"value", "[204, 168]"}}},
        {"ValueSource<List<Vec2f>>", {}, {{"output", "A"}}, {{"once", "false"}, {"value", "[]"}}},
        {"AppendToList<Vec2f>", {{"list", "A"}, {"value", "J"}}, {{"output", "P"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "P"}, {"value", "H"}}, {{"output", "O"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "O"}, {"value", "G"}}, {{"output", "I"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "I"}, {"value", "F"}}, {{"output", "U"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "U"}, {"value", "D"}}, {{"output", "Y"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "Y"}, {"value", "S"}}, {{"output", "3"}}, {}},
        // 66 to 72: the face's six reference points "4".
        {"ValueSource<List<Vec2f>>", {}, {{"output", "T"}}, {{"once", "false"}, {"value", "[]"}}},
        {"AppendToList<Vec2f>", {{"list", "T"}, {"value", "B"}}, {{"output", "R"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "R"}, {"value", "C"}}, {{"output", "E"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "E"}, {"value", "M"}}, {{"output", "W"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "W"}, {"value", "L"}}, {{"output", "Q"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "Q"}, {"value", "Z"}}, {{"output", "mn"}}, {}},
        {"AppendToList<Vec2f>", {{"list", "mn"}, {"value", "K"}}, {{"output", "4"}}, {}},
        // 73 to 75
        {"ResizeImage",
         {{"input", "r"}},
         {{"output", "e"}},
         {{"algorithm", "2"},
          {"allowDownscale", "true"},
          {"allowUpscale", "true"},
          {"height", "256"},
          {"largestSize", "0"},
          {"width", "256"}}},
        {"ValueSource<List<Vec2f>>", {}, {{"output", "q"}}, {{"once", "false"}, {"value", "[]"}}},
        {"ValueSource<bool>", {}, {{"output", "-"}}, {{"once", "false"}, {"value", "false"}}},
    },
    {
        {"allFaces", "false"},
        {"frontal", "-"},
        {"frontalAngle", "45.0"},
        {"pose", "-"},
        {"rowid", "-"},
    },
};
// Checked at compile time, since kVantor is constexpr. As listed, the defaults rise byte by byte:
// "allFaces", "frontal", "frontalAngle", "pose", "rowid". "frontal" sorts before "frontalAngle"
// because it is its prefix. A new default must go in at its sorted place, or the build stops here.
// The "-" defaults belong to frontal, pose and rowid, which nodes write rather than read.
// frontalAngle's 45.0 is the constant that nodes 31 and 32 compare against the absolute second and
// third pose values.
static_assert(vexa::plugins::inByteOrder(kVantor.defaults));

// Runs once, from the initialiser of registered, while the library is loaded. In the registered
// graph, ${frontal} is written by node 33 from the two comparisons. It also drives node 1 and
// nodes 20 to 24, so frontal faces go through landmarks and WarpAffine into w, while the rest are
// resized into e. Both paths reach feature extraction through o. With allFaces left false, nodes 9
// and 10 take z and v, the features and ids filtered again by n, the found-frontal flags.
void registerVantorSubpipeline() { vexa::plugins::registerSubpipelineGraph(kVantor); }

// The library's only effect: it runs while the library is being loaded.
const bool registered = (registerVantorSubpipeline(), true);

}  // namespace
