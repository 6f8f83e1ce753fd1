// "FaceFinder": the faces of a picture, from its annotations or the picture itself.
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/AnnotationTimeline.hpp"
#include "nodes/clipToImage.hpp"

namespace kvo::nodes {

namespace {

// Standard deviation of the luma over every pixel.
double lumaSpread(const Mat& image) {
    // Sums the luma and its square in one pass, since the variance is the mean of squares less the
    // squared mean: lumas 10 and 20 give 250 − 225 = 25, a spread of 5.
    double sum = 0;
    double sumOfSquares = 0;
    for (int r = 0; r < image.rows(); ++r) {
        const std::uint8_t* pixel = image.ptr(r);
        for (int c = 0; c < image.cols(); ++c, pixel += Mat::kChannels) {
            // The weights read channel 0 as blue and channel 2 as red.
            const double luma = 0.114 * pixel[0] + 0.587 * pixel[1] + 0.299 * pixel[2];
            sum += luma;
            sumOfSquares += luma * luma;
        }
    }
    const double count = static_cast<double>(image.rows()) * image.cols();
    // An image of no pixels has spread 0, which avoids dividing by zero.
    if (count == 0) return 0;
    const double mean = sum / count;
    // Rounding can push the difference slightly below zero, and std::sqrt would then return NaN.
    return std::sqrt(std::max(0.0, sumOfSquares / count - mean * mean));
}

class FaceFinder : public Node {
public:
    explicit FaceFinder(const NodeOptions& options) : uniformSpread_(options.getFloat("uniformSpread")) {
        // A threshold of 0 is allowed: then only a picture of one single luma counts as uniform.
        if (uniformSpread_ < 0) throw Exception("option 'uniformSpread' is negative");
    }

    // The boxes and the crops are pushed in the same order, so faces[i] is always the picture
    // under boxes[i].
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const Mat& image = in.get<Mat>("image");
        std::vector<Rect<float>> boxes = facesOf(image, in.get<std::string>("path"));
        std::vector<Mat> faces;
        faces.reserve(boxes.size());
        for (const auto& box : boxes) faces.push_back(image.crop(box));
        out.set("boxes", std::move(boxes));
        out.set("faces", std::move(faces));
        return true;
    }

private:
    std::vector<Rect<float>> facesOf(const Mat& image, const std::string& path) const {
        const std::string annotationPath = annotations::annotationPathFor(path);
        std::error_code ec;
        // With the error_code overload, a failed check returns false, so an unreadable path is
        // handled as if there were no annotations.
        if (!std::filesystem::exists(annotationPath, ec)) {
            // With the default of 4, a picture of spread 3 yields no face, while one of spread 5
            // yields a single box covering the whole picture.
            if (image.empty() || lumaSpread(image) <= uniformSpread_) return {};
            return {Rect<float>{0, 0, static_cast<float>(image.cols()), static_cast<float>(image.rows())}};
        }
        // A picture is frame 0 of its annotations.
        std::vector<Rect<float>> boxes;
        for (const auto& d : AnnotationTimeline(annotations::load(annotationPath)).at(Rational{0, 1})) {
            if (d.objectClass != annotations::ObjectClass::Face) continue;
            // A face box that clips to nothing is dropped, so each box lies inside the picture
            // before crop uses it.
            if (const std::optional<Rect<float>> box = clipToImage(d.box, image)) boxes.push_back(*box);
        }
        return boxes;
    }

    const float uniformSpread_;
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Finds the faces of a picture: the annotated faces of <path>.annotations.json when it exists, otherwise the "
        "whole picture unless it is nearly uniform.";
    s.inputs["image"] = {VariantType::Image, true, "the picture"};
    s.inputs["path"] = {VariantType::Text, true, "its file path, which locates its annotations"};
    s.outputs["boxes"] = {VariantType::RectList, true, "each face's box, inside the picture"};
    s.outputs["faces"] = {VariantType::ImageList, true, "the picture under each box"};
    s.options["uniformSpread"] = {OptionKind::Float, "4",
                                  "a picture without annotations whose luma standard deviation is at most this "
                                  "holds no face"};
    return s;
}

const NodeRegistration registration("FaceFinder", describe, createNode<FaceFinder>);

}  // namespace

}  // namespace kvo::nodes
