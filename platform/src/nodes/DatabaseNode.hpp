// What the face database node types share: their options and connection.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kvo/engine/Node.hpp"
#include "kvo/engine/NodeSpecification.hpp"
#include "nodes/FeatureDatabase.hpp"

namespace kvo::nodes {

// Adds "dbURL", "dbTable", "dbBackend", "dbUsername" and "dbPassword" to a
// node type's contract.
void describeDatabaseOptions(NodeSpecification& contract);

// A node on one feature table. The options are checked when it is built;
// the connection opens in open(), so a missing file fails the running
// pipeline; a writer's run is committed in finish() and anything
// uncommitted is rolled back in close().
class DatabaseNode : public Node {
public:
    void open() override;
    void finish() override;
    void close() noexcept override;
    // What the connection kept at the end of the last pass. Any thread.
    std::size_t heldBytes() const noexcept override;

protected:
    // Throws kvo::Exception for an empty path, a table name FeatureDatabase
    // refuses, a backend other than SQLite, or a username or password (an
    // SQLite file has no login); the password's value is never part of it.
    DatabaseNode(const NodeOptions& options, FeatureDatabase::Mode mode);

    // The open connection; between open() and close() only.
    FeatureDatabase& database() { return *database_; }
    // Records what the connection keeps now; on the engine thread after a pass.
    void noteHeldBytes() noexcept;

private:
    const FeatureDatabase::Mode mode_;
    std::string path_;
    std::string table_;
    std::unique_ptr<FeatureDatabase> database_;
    std::atomic<std::size_t> heldBytes_{0};
};

}  // namespace kvo::nodes
