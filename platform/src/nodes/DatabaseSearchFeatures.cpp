// "DatabaseSearchFeatures": the closest stored feature vector to each query.
#include <utility>

#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/DatabaseNode.hpp"

namespace kvo::nodes {

namespace {

// A reader: finish commits nothing, and each pass searches the file as it is then.
class DatabaseSearchFeaturesNode : public DatabaseNode {
public:
    explicit DatabaseSearchFeaturesNode(const NodeOptions& options)
        : DatabaseNode(options, FeatureDatabase::Mode::Reader) {}

    bool process(const NodeInputs& in, NodeOutputs& out) override {
        // Held bytes are recorded right after the search, so heldBytes() reports what this pass
        // left the connection holding.
        const auto matches = database().search(in.get<std::vector<std::vector<float>>>("features"));
        noteHeldBytes();
        std::vector<std::int32_t> ids;
        std::vector<float> scores;
        ids.reserve(matches.size());
        scores.reserve(matches.size());
        for (const auto& match : matches) {
            // Foreign keys are 64-bit in the database but 32-bit in 'ids'. A key beyond that fails
            // the pass rather than being cut short.
            if (!std::in_range<std::int32_t>(match.foreignKey)) {
                throw Exception("foreign key " + std::to_string(match.foreignKey) + " does not fit output 'ids'");
            }
            ids.push_back(static_cast<std::int32_t>(match.foreignKey));
            scores.push_back(match.score);
        }
        // ids and scores are parallel lists, one entry per match, in the order search returned
        // them.
        out.set("ids", std::move(ids));
        out.set("scores", std::move(scores));
        return true;
    }
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "For each feature vector, the foreign key of the stored vector with the highest dot product (the cosine "
        "similarity of normalised vectors) and that score; -1 and 0 when the table is empty or the vector is zero "
        "(stored vectors that are zero or not of length 1 never match). Each pass reads the file at the path as it is "
        "then.";
    s.inputs["features"] = {VariantType::FloatListList, true, "feature vectors, one per face"};
    s.outputs["ids"] = {VariantType::IntList, true, "the best match's foreign key per vector"};
    s.outputs["scores"] = {VariantType::FloatList, true, "the best match's score per vector"};
    describeDatabaseOptions(s);
    return s;
}

const NodeRegistration registration("DatabaseSearchFeatures", describe, createNode<DatabaseSearchFeaturesNode>);

}  // namespace

}  // namespace kvo::nodes
