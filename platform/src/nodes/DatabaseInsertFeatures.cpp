// "DatabaseInsertFeatures": adds feature vectors under their keys to a face database.
#include <utility>

#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/DatabaseNode.hpp"

namespace kvo::nodes {

namespace {

// A writer: the rows it inserts are committed together in finish.
class DatabaseInsertFeaturesNode : public DatabaseNode {
public:
    explicit DatabaseInsertFeaturesNode(const NodeOptions& options)
        : DatabaseNode(options, FeatureDatabase::Mode::Writer) {}

    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const auto& features = in.get<std::vector<std::vector<float>>>("features");
        const auto& keys = in.get<std::vector<std::int32_t>>("foreignKey");
        // One key applies to every vector; otherwise there must be one key per vector. With 3
        // vectors, [5] files all three under 5 while [5, 6] is refused. Empty features with no
        // keys pass and insert nothing.
        if (keys.size() != 1 && keys.size() != features.size()) {
            throw Exception("'foreignKey' holds " + std::to_string(keys.size()) + " keys for " +
                            std::to_string(features.size()) + " feature vectors; give one key, or one per vector");
        }
        std::vector<std::int32_t> rowids;
        rowids.reserve(features.size());
        for (std::size_t i = 0; i < features.size(); ++i) {
            // i selects the key only when there is one per vector.
            const std::int64_t rowid = database().insert(keys[keys.size() == 1 ? 0 : i], features[i]);
            // Row ids are 64-bit in the database but 32-bit in the output. An id that does not fit
            // fails the pass after its row was inserted, and the failed run's rows are not
            // committed.
            if (!std::in_range<std::int32_t>(rowid)) {
                throw Exception("row id " + std::to_string(rowid) + " does not fit output 'rowid'");
            }
            rowids.push_back(static_cast<std::int32_t>(rowid));
        }
        // rowids follow the order of the input vectors.
        out.set("rowid", std::move(rowids));
        return true;
    }
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Adds feature vectors to a face database under their foreign keys. The run's rows become visible "
        "together when it ends on its own; a failed or stopped run adds none.";
    s.inputs["features"] = {VariantType::FloatListList, true, "feature vectors, one per face"};
    s.inputs["foreignKey"] = {VariantType::IntList, true, "one key for every vector, or one key per vector"};
    s.outputs["rowid"] = {VariantType::IntList, true, "the new rows' ids, in the order of the vectors"};
    describeDatabaseOptions(s);
    return s;
}

const NodeRegistration registration("DatabaseInsertFeatures", describe, createNode<DatabaseInsertFeaturesNode>);

}  // namespace

}  // namespace kvo::nodes
