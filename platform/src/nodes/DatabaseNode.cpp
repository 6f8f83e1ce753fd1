// What the face database node types share: their options and connection.
#include "nodes/DatabaseNode.hpp"

#include <strings.h>

#include "kvo/core/Exception.hpp"

namespace kvo::nodes {

void describeDatabaseOptions(NodeSpecification& contract) {
    // dbURL has no default; the constructor refuses it when empty.
    contract.options["dbURL"] = {OptionKind::Text, std::nullopt, "path of the database file"};
    contract.options["dbTable"] = {OptionKind::Text, "faces", "table of the feature vectors: letters, digits and '_'"};
    contract.options["dbBackend"] = {OptionKind::Text, "SQLite", "database kind; only SQLite"};
    contract.options["dbUsername"] = {OptionKind::Text, "", "login name; SQLite has none, so it must stay empty"};
    contract.options["dbPassword"] = {OptionKind::Text, "", "login password; SQLite has none, so it must stay empty"};
}

DatabaseNode::DatabaseNode(const NodeOptions& options, FeatureDatabase::Mode mode)
    : mode_(mode), path_(options.getText("dbURL")), table_(options.getText("dbTable")) {
    if (path_.empty()) throw Exception("option 'dbURL' is empty");
    FeatureDatabase::checkTableName(table_);
    const std::string& backend = options.getText("dbBackend");
    // Compared case-insensitively, so "sqlite" is accepted too.
    if (::strcasecmp(backend.c_str(), "SQLite") != 0) {
        throw Exception("option 'dbBackend' is '" + backend + "'; only SQLite is supported");
    }
    // Refused rather than ignored: a configuration that expects a login
    // would otherwise run without the protection it asked for.
    for (const char* option : {"dbUsername", "dbPassword"}) {
        if (!options.getText(option).empty()) {
            throw Exception(std::string("option '") + option + "' is set, but an SQLite database has no login");
        }
    }
}

// Each open makes a new connection, replacing any earlier one.
void DatabaseNode::open() { database_ = std::make_unique<FeatureDatabase>(path_, table_, mode_); }

void DatabaseNode::finish() {
    // Only writers commit; a reader's run has nothing to keep. open() must have run, since
    // database_ is dereferenced.
    if (mode_ == FeatureDatabase::Mode::Writer) database_->commit();
}

void DatabaseNode::close() noexcept {
    // Dropping the connection discards anything not committed. The held bytes go back to 0 with
    // it.
    database_.reset();
    heldBytes_ = 0;
}

// Relaxed ordering suffices: the value is a lone count that other threads read, and no other data
// is published through it.
std::size_t DatabaseNode::heldBytes() const noexcept { return heldBytes_.load(std::memory_order_relaxed); }

void DatabaseNode::noteHeldBytes() noexcept { heldBytes_.store(database_->heldBytes(), std::memory_order_relaxed); }

}  // namespace kvo::nodes
