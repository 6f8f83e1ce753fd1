// The face stand-in nodes over generated pictures: which faces a picture
// holds, and how their feature vectors compare.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo/engine/Pipeline.hpp"
#include "tools/sample/Sample.hpp"
#include "tools/sample/Scene.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using Features = std::vector<std::vector<float>>;
using Boxes = std::vector<kvo::Rect<float>>;

namespace {

// Path in, the boxes and features of its faces out; one pass per path.
const char* const kFacesOfPicture = R"(
nodes:
  - { name: read, type: ImageRead, inputs: { path: path }, outputs: { image: image, path: imagePath } }
  - { name: find, type: FaceFinder, inputs: { image: image, path: imagePath }, outputs: { boxes: boxes, faces: faces } }
  - { name: describe, type: FaceFeatures, inputs: { faces: faces }, outputs: { features: features } }
)";

// Boxes and feature vectors that one pass of the pipeline gave on its two exposed outputs.
struct Faces {
    Boxes boxes;
    Features features;
};

class FaceNodes : public ::testing::Test {
protected:
    // Builds and starts the pipeline, so facesOf can write a path at once. The test for bad paths
    // calls this again to replace a pipeline that a failure has ended. Assigning the new pointer
    // destroys the old pipeline first.
    void SetUp() override {
        // The process id in the folder name keeps test processes that run at the same time from
        // sharing pictures.
        dir = fs::temp_directory_path() / ("vexa-face-nodes-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        kvo::PipelineConfig config = kvo::PipelineConfig::parse(kFacesOfPicture, "faces of a picture");
        // Only the path goes in and only boxes and features come out. The image and its path pass
        // between the nodes inside the pipeline.
        config.exposeInputStream("path", 0);
        config.exposeOutputStream("boxes", 0);
        config.exposeOutputStream("features", 0);
        pipeline = std::make_unique<kvo::Pipeline>(config, false);
        pipeline->start();
    }
    void TearDown() override {
        // The pipeline is destroyed before the folder of pictures it read is removed.
        pipeline.reset();
        fs::remove_all(dir);
    }

    // A picture with the given objects (scene JSON objects) on `background`.
    std::string picture(const std::string& name, int width, int height, const char* background, json objects) {
        // A one-frame scene at 1 fps. writeStillSample writes frame 0 of it to `path`.
        const json scene = {{"width", width}, {"height", height},         {"fps", 1},
                            {"frames", 1},    {"background", background}, {"objects", std::move(objects)}};
        const std::string path = (dir / name).string();
        vexa::sample::writeStillSample(vexa::sample::parseScene(scene.dump(), name), 0, path);
        return path;
    }
    // A face shown on frame 0 only, with trackId equal to identity. `box` is x, y, width, height,
    // as the clipping check in the annotations test shows.
    static json face(int identity, std::vector<int> box) {
        return {{"class", "face"}, {"trackId", identity}, {"frames", {0, 0}},
                {"from", box},     {"score", 0.9},        {"identity", identity}};
    }

    // Each call writes one path and reads one value from each output. Boxes are read before
    // features.
    Faces facesOf(const std::string& path) {
        pipeline->writeInput("path", std::string(path));
        Faces faces;
        faces.boxes = pipeline->readOutput<Boxes>("boxes");
        faces.features = pipeline->readOutput<Features>("features");
        return faces;
    }
    // The feature vector of the one face of a picture of `identity`.
    std::vector<float> featuresOf(int identity, int width, int height, const char* background, std::vector<int> box) {
        // The counter makes each name unique, for example "id3-7.jpg", so a later picture of the
        // same identity never overwrites an earlier one.
        const std::string name = "id" + std::to_string(identity) + "-" + std::to_string(++pictures) + ".jpg";
        const Faces faces = facesOf(picture(name, width, height, background, json::array({face(identity, box)})));
        EXPECT_EQ(faces.features.size(), 1u) << name;
        // When the count check fails, an empty vector comes back instead of an index out of range.
        // dot over it then gives 0.
        return faces.features.empty() ? std::vector<float>{} : faces.features[0];
    }

    fs::path dir;
    std::unique_ptr<kvo::Pipeline> pipeline;
    int pictures = 0;
};

// The sum starts at 0.0, so it builds up in double. It runs over a's length. For vectors of length
// 1 it is their cosine.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
    return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
}

}  // namespace

TEST_F(FaceNodes, OneIdentityMatchesWhereverAndHoweverLargeItIsAndOthersDoNot) {
    constexpr int kIdentities = 6;
    std::vector<std::vector<float>> enrolled;
    for (int id = 1; id <= kIdentities; ++id) enrolled.push_back(featuresOf(id, 200, 160, "#303060", {20, 30, 96, 96}));
    // Each vector must have length 1, so the scores below are cosines.
    for (const auto& f : enrolled) EXPECT_NEAR(dot(f, f), 1.0, 1e-4) << "normalised";

    // Moved, rescaled (odd sizes too), on other backgrounds, in other picture sizes.
    const struct {
        const char* background;
        int width, height;
        std::vector<int> box;
    } views[] = {
        {"#607030", 320, 240, {150, 60, 128, 128}},
        {"#f0f0f0", 160, 120, {5, 5, 61, 61}},
        {"#101010", 400, 300, {100, 20, 203, 190}},
    };
    for (int id = 1; id <= kIdentities; ++id) {
        for (const auto& view : views) {
            const auto probe = featuresOf(id, view.width, view.height, view.background, view.box);
            for (int other = 1; other <= kIdentities; ++other) {
                // `enrolled` holds identities 1 to 6 at indexes 0 to 5.
                const double score = dot(probe, enrolled[other - 1]);
                if (other == id) {
                    // The same face must score above 0.9 and any other face below 0.6, which
                    // leaves a gap between the two.
                    EXPECT_GT(score, 0.9) << "identity " << id << " box width " << view.box[2];
                } else {
                    EXPECT_LT(score, 0.6) << "identity " << id << " against " << other;
                }
            }
        }
    }
}

TEST_F(FaceNodes, FacesComeFromTheAnnotationsOrTheWholePictureUnlessItIsUniform) {
    const json car = {{"class", "vehicle"},     {"trackId", 9}, {"frames", {0, 0}},
                      {"from", {0, 0, 40, 20}}, {"score", 0.8}, {"label", "car"}};
    // A face partly outside the picture is clipped; the car is no face.
    Faces faces = facesOf(picture("annotated.jpg", 160, 120, "#404040", {car, face(3, {130, 90, 60, 60})}));
    // The face at x 130, y 90, 60 wide, is cut to the 160 by 120 picture: 160 - 130 = 30 wide, 120
    // - 90 = 30 high. The vehicle gives no box.
    EXPECT_EQ(faces.boxes, (Boxes{{130, 90, 30, 30}}));
    // json::array: clang reads a braced single json as a copy of it, not a list.
    EXPECT_TRUE(facesOf(picture("none.jpg", 160, 120, "#404040", json::array({car}))).boxes.empty());

    // Without annotations: the whole picture, unless nearly uniform.
    const std::string patterned = picture("patterned.jpg", 64, 48, "#404040", json::array({face(4, {0, 0, 64, 48})}));
    const std::string uniform = picture("uniform.jpg", 64, 48, "#808080", json::array());
    // Removing the annotations file written beside each picture leaves the finder with only the
    // pixels.
    for (const auto& path : {patterned, uniform}) fs::remove(path + ".annotations.json");
    faces = facesOf(patterned);
    // The box covers the whole 64 by 48 picture.
    EXPECT_EQ(faces.boxes, (Boxes{{0, 0, 64, 48}}));
    ASSERT_EQ(faces.features.size(), 1u);
    faces = facesOf(uniform);
    // The flat grey picture gives neither a box nor a feature vector.
    EXPECT_TRUE(faces.boxes.empty());
    EXPECT_TRUE(faces.features.empty());
}

TEST_F(FaceNodes, PathsThatAreNoPictureFailTheRunNamingThePath) {
    // A file with the picture's extension but text in it.
    std::ofstream(dir / "broken.jpg") << "not a picture";
    const struct {
        std::string path;
        const char* failure;
    } cases[] = {
        {dir.string(), "is not an image file"},
        {(dir / "missing.jpg").string(), "is not an image file"},
        {(dir / "broken.jpg").string(), "broken.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SetUp();  // each failure ends its pipeline
        pipeline->writeInput("path", std::string(c.path));
        try {
            // The read node's failure ends the run, so this read must throw instead of giving a
            // value.
            pipeline->readOutput<Boxes>("boxes");
            ADD_FAILURE() << "read a value";
        } catch (const kvo::Exception& e) {
            // A folder and a missing file get the same message. The broken file's message must at
            // least contain its name.
            EXPECT_THAT(e.what(), HasSubstr(c.failure));
            // Every message names the failing node and its type.
            EXPECT_THAT(e.what(), HasSubstr("node 'read' (ImageRead)"));
        }
    }
}

TEST(ImageListSource, GivesEachPictureWithItsKeyAndRefusesListsOfOtherLengths) {
    const fs::path dir = fs::temp_directory_path() / ("vexa-image-list-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const vexa::sample::Scene scene = vexa::sample::parseScene(
        R"({"width": 32, "height": 24, "fps": 1, "frames": 1, "background": "#102030", "objects": []})", "plain");
    const std::string a = (dir / "a.jpg").string();
    const std::string b = (dir / "b.jpg").string();
    vexa::sample::writeStillSample(scene, 0, a);
    vexa::sample::writeStillSample(scene, 0, b);
    // Builds the pipeline without starting it. The `images` option is a list literal made from the
    // two paths. `ids` is passed through as given, so each case can set its own length.
    const auto listPipeline = [&](const std::string& ids) {
        kvo::PipelineConfig config = kvo::PipelineConfig::parse(
            "nodes:\n  - { type: ImageListSource, outputs: { image: '-', path: path, id: id }, options: { images: '[" +
                a + ", " + b + "]', ids: '" + ids + "' } }\n",
            "image list");
        config.exposeOutputStream("path", 0);
        config.exposeOutputStream("id", 0);
        return std::make_unique<kvo::Pipeline>(config, false);
    };
    // Ids pair with images by position: a gets 7, b gets 9.
    const auto pipeline = listPipeline("[7, 9]");
    pipeline->start();
    EXPECT_EQ(pipeline->readOutput<std::string>("path"), a);
    // Each id arrives as a list of one element.
    EXPECT_EQ(pipeline->readOutput<std::vector<std::int32_t>>("id"), std::vector<std::int32_t>{7});
    EXPECT_EQ(pipeline->readOutput<std::string>("path"), b);
    EXPECT_EQ(pipeline->readOutput<std::vector<std::int32_t>>("id"), std::vector<std::int32_t>{9});
    // After the second picture the source ends, so the next read reports end of output.
    EXPECT_THROW(pipeline->readOutput<std::string>("path"), kvo::Pipeline::OutputEof);
    pipeline->wait();

    try {
        // Two images and one id are refused while the pipeline is built, before any start.
        listPipeline("[7]");
        ADD_FAILURE() << "built";
    } catch (const kvo::Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("options 'images' and 'ids' differ in length (2 and 1)"));
    }
    fs::remove_all(dir);
}
