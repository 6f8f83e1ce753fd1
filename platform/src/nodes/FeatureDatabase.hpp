// Face feature vectors kept in one table of an SQLite file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kvo::nodes {

// One connection to one feature table (see docs/face-database.md). Used by
// one thread at a time (a node's engine thread); not copyable.
//
// A writer gathers its inserts and deletes in one transaction, begun at the
// first of them and made durable by commit(); whatever is not committed is
// rolled back by rollback() or the destructor. A reader sees, at each
// search, every transaction other connections have committed.
class FeatureDatabase {
public:
    enum class Mode { Writer, Reader };

    // The best row for one query vector: its foreign key (-1 when the table
    // is empty) and its dot product with the query (0 when empty).
    struct Match {
        std::int64_t foreignKey = -1;
        float score = 0;
    };

    // Opens the file at `path` (a plain path, never a URI). A writer creates
    // the file, the table and its index when missing; a reader needs them.
    // Throws kvo::Exception when `table` is no identifier, when the file
    // cannot be opened, is not an SQLite database or its table lacks the
    // columns ("'<path>' is not a face database: ..."); such a file is left
    // untouched.
    FeatureDatabase(const std::string& path, const std::string& table, Mode mode);
    // Rolls back what was not committed.
    ~FeatureDatabase();

    FeatureDatabase(const FeatureDatabase&) = delete;
    FeatureDatabase& operator=(const FeatureDatabase&) = delete;

    // Throws kvo::Exception unless `table` is letters, digits and '_', not
    // starting with a digit.
    static void checkTableName(const std::string& table);

    // Writer: adds one row in the open transaction (beginning it, which
    // waits up to kBusyTimeoutMs for other writers). Returns its row id.
    // Throws kvo::Exception for an empty vector or a database failure.
    std::int64_t insert(std::int64_t foreignKey, std::span<const float> features);
    // Writer: deletes every row of `foreignKey` in the open transaction
    // (beginning it). Returns how many rows went. Throws kvo::Exception.
    std::int64_t removeKey(std::int64_t foreignKey);
    // Writer: makes the open transaction durable; nothing to do without one.
    // Throws kvo::Exception when the commit fails (the transaction stays open).
    void commit();
    // Drops the open transaction, if any. Never fails.
    void rollback() noexcept;

    // Reader: the best match of each query, in order. Rereads the table when
    // another connection changed the file since the last search. Throws
    // kvo::Exception when a row's vector length differs from a query's, a
    // row holds no float32 vector, or the database fails.
    std::vector<Match> search(const std::vector<std::vector<float>>& queries);

    // How long a connection waits for another one's lock before failing.
    static constexpr int kBusyTimeoutMs = 10000;

private:
    struct CloseConnection {
        void operator()(sqlite3* db) const noexcept;
    };
    struct FinalizeStatement {
        void operator()(sqlite3_stmt* statement) const noexcept;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

    struct Row {
        std::int64_t id = 0;
        std::int64_t foreignKey = 0;
        std::vector<float> features;
    };

    void open(int flags);
    void createTable();
    Statement prepare(const std::string& sql);
    // Prepares the row query, failing "not a face database" when the table
    // or a column is missing.
    Statement prepareRowQuery();
    void execute(const char* sql, const char* doing);
    void step(sqlite3_stmt* statement, const char* doing);
    void beginWrite();
    void reloadWhenChanged();
    void readRows();
    [[noreturn]] void fail(const char* doing) const;

    const std::string path_;
    const std::string table_;
    std::unique_ptr<sqlite3, CloseConnection> db_;

    // Writer.
    Statement begin_, insert_, remove_, commit_;
    std::vector<unsigned char> blob_;

    // Reader: the table as of the last search, and its data version then.
    Statement beginRead_, readVersion_, rowQuery_, endRead_;
    std::vector<Row> rows_;
    std::int64_t version_ = 0;
    bool loaded_ = false;
};

}  // namespace kvo::nodes
