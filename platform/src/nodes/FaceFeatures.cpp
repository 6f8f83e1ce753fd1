// "FaceFeatures": a normalised feature vector per face, from its pixels.
#include <cmath>
#include <vector>

#include "kvo/engine/NodeRegistry.hpp"

namespace kvo::nodes {

namespace {

// The face's colours averaged over a grid x grid layout, each channel less
// its mean, scaled to length 1. Averaging over cells that follow the face's
// own size makes it indifferent to where and how large the face is and to
// small coding noise; removing the means, to the overall brightness. A flat
// face has no pattern and gets the zero vector, which matches nothing.
std::vector<float> featuresOf(const Mat& face, int grid) {
    const std::size_t cells = static_cast<std::size_t>(grid) * grid;
    std::vector<double> sums(cells * Mat::kChannels, 0.0);
    std::vector<double> counts(cells, 0.0);
    for (int r = 0; r < face.rows(); ++r) {
        const std::size_t cellRow = static_cast<std::size_t>(r) * grid / face.rows();
        const std::uint8_t* pixel = face.ptr(r);
        for (int c = 0; c < face.cols(); ++c, pixel += Mat::kChannels) {
            const std::size_t cell = cellRow * grid + static_cast<std::size_t>(c) * grid / face.cols();
            counts[cell] += 1;
            for (int k = 0; k < Mat::kChannels; ++k) sums[cell * Mat::kChannels + k] += pixel[k];
        }
    }
    // A face smaller than the grid leaves cells empty: they take the face's mean.
    std::vector<double> values(sums.size(), 0.0);
    for (int k = 0; k < Mat::kChannels; ++k) {
        double total = 0;
        double filled = 0;
        for (std::size_t cell = 0; cell < cells; ++cell) {
            if (counts[cell] == 0) continue;
            values[cell * Mat::kChannels + k] = sums[cell * Mat::kChannels + k] / counts[cell];
            total += values[cell * Mat::kChannels + k];
            filled += 1;
        }
        const double mean = filled > 0 ? total / filled : 0;
        for (std::size_t cell = 0; cell < cells; ++cell) {
            double& v = values[cell * Mat::kChannels + k];
            v = counts[cell] == 0 ? 0 : v - mean;
        }
    }
    double length = 0;
    for (const double v : values) length += v * v;
    length = std::sqrt(length);
    std::vector<float> features(values.size(), 0.0f);
    // Below one grey level of spread the face is flat.
    if (length < 1.0) return features;
    for (std::size_t i = 0; i < values.size(); ++i) features[i] = static_cast<float>(values[i] / length);
    return features;
}

class FaceFeatures : public Node {
public:
    explicit FaceFeatures(const NodeOptions& options) : grid_(options.getInt("gridSize")) {
        if (grid_ < 1 || grid_ > 64) throw Exception("option 'gridSize' must be 1 .. 64");
    }

    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const auto& faces = in.get<std::vector<Mat>>("faces");
        std::vector<std::vector<float>> features;
        features.reserve(faces.size());
        for (const Mat& face : faces) features.push_back(featuresOf(face, grid_));
        out.set("features", std::move(features));
        return true;
    }

private:
    const int grid_;
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Describes each face by its colours on a grid, less their means, normalised to length 1: the same face "
        "moved, rescaled or re-encoded scores near 1 (dot product), a different face near 0.";
    s.inputs["faces"] = {VariantType::ImageList, true, "face pictures"};
    s.outputs["features"] = {VariantType::FloatListList, true, "one vector of gridSize x gridSize x 3 per face"};
    s.options["gridSize"] = {OptionKind::Int, "8", "cells along each side, 1 .. 64"};
    return s;
}

const NodeRegistration registration("FaceFeatures", describe, createNode<FaceFeatures>);

}  // namespace

}  // namespace kvo::nodes
