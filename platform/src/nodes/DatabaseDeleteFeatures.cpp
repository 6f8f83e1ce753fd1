// "DatabaseDeleteFeatures": removes every feature vector of some keys from a face database.
#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/DatabaseNode.hpp"

namespace kvo::nodes {

namespace {

// Opens the database as a writer, so the deletions are committed by DatabaseNode::finish and
// dropped if the run ends any other way.
class DatabaseDeleteFeaturesNode : public DatabaseNode {
public:
    explicit DatabaseDeleteFeaturesNode(const NodeOptions& options)
        : DatabaseNode(options, FeatureDatabase::Mode::Writer) {}

    bool process(const NodeInputs& in, NodeOutputs&) override {
        // Every key of the pass is removed in list order; an empty list removes nothing.
        for (const std::int32_t key : in.get<std::vector<std::int32_t>>("foreignKey")) database().removeKey(key);
        return true;
    }
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Deletes every row of the given foreign keys from a face database. The deletions take effect together "
        "when the run ends on its own; a failed or stopped run deletes nothing.";
    s.inputs["foreignKey"] = {VariantType::IntList, true, "the keys whose rows go"};
    describeDatabaseOptions(s);
    return s;
}

// Registers the type under its node name at static initialisation, pairing its contract with its
// factory.
const NodeRegistration registration("DatabaseDeleteFeatures", describe, createNode<DatabaseDeleteFeaturesNode>);

}  // namespace

}  // namespace kvo::nodes
