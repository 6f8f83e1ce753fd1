// Face feature vectors kept in one table of an SQLite file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct stat;

namespace kvo::nodes {

// One connection to one feature table (see docs/face-database.md). Used by
// one thread at a time (a node's engine thread); not copyable.
//
// A writer gathers its inserts and deletes in one transaction, begun at the
// first of them and made durable by commit(); whatever is not committed is
// rolled back by rollback() or the destructor. A reader sees, at each
// search, every transaction other connections have committed, in the file
// that is at the path at that moment.
//
// Only a regular file is opened, never through a symbolic link and never
// blocking (a FIFO is refused); a new file is created whole, as a new
// regular file. An existing file is used only when it holds the table with
// exactly the columns enrolment writes.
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
    // the file with its table and index when nothing is at the path; a
    // reader needs them. Throws kvo::Exception when `table` is no
    // identifier, the path holds a NUL byte, is a symbolic link or no regular
    // file, or the file cannot be opened, is not an SQLite database or its
    // table is missing, a view or has other columns ("'<path>' is not a face
    // database: ..."); such a file is left untouched.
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
    // Throws kvo::Exception for an empty vector, a zero vector (a face
    // without contrast, which matches nothing), a value that is not finite,
    // a length other than the table's rows have, or a database failure.
    std::int64_t insert(std::int64_t foreignKey, std::span<const float> features);
    // Writer: deletes every row of `foreignKey` in the open transaction
    // (beginning it). Returns how many rows went. Throws kvo::Exception.
    std::int64_t removeKey(std::int64_t foreignKey);
    // Writer: makes the open transaction durable; nothing to do without one.
    // Throws kvo::Exception when the commit fails (the transaction stays open).
    void commit();
    // Drops the open transaction, if any. Never fails.
    void rollback() noexcept;

    // Reader: the best match of each query, in order. Opens the file anew
    // when another file has taken its path, and rereads the table when
    // another connection changed it since the last search. A zero query and
    // stored zero (or not finite) vectors match nothing: such a query gets
    // {-1, 0}. Throws kvo::Exception when the file is gone from its path,
    // a row's vector length differs from a query's (checked before any
    // vector is loaded), a row holds no float32 vector, or the database fails.
    std::vector<Match> search(const std::vector<std::vector<float>>& queries);

    // Bytes of the table copy a reader keeps between searches. Any thread.
    std::size_t heldBytes() const noexcept { return heldBytes_.load(std::memory_order_relaxed); }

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

    // Which file a path named when it was checked.
    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    static FileIdentity identityOf(const struct stat& status);

    // Opens the connection on the regular file at the path, creating it
    // first for a writer when nothing is there; checks its table.
    void connect();
    void createFile();
    void open(const std::string& name, int flags);
    void checkTable();
    void prepareStatements();
    // Reader: reconnects when another file has taken the path; throws when
    // none is there any more.
    void followPath();
    void createTable();
    Statement prepare(const std::string& sql);
    void execute(const char* sql, const char* doing);
    void step(sqlite3_stmt* statement, const char* doing);
    void beginWrite();
    void forgetRows();
    void checkRowLengths(std::size_t width);
    void readRows(std::size_t width);
    [[noreturn]] void fail(const char* doing) const;
    [[noreturn]] void notAFaceDatabase(const std::string& why) const;

    const std::string path_;
    const std::string table_;
    const Mode mode_;
    FileIdentity identity_;
    std::unique_ptr<sqlite3, CloseConnection> db_;

    // Writer.
    Statement begin_, insert_, remove_, commit_, otherLength_;
    std::vector<unsigned char> blob_;
    // The vector length the table was found to hold in the open transaction (0: not checked yet).
    std::size_t checkedWidth_ = 0;

    // Reader: the table as of the last search (keys, and their vectors of
    // width_ floats one after another), its data version then.
    Statement beginRead_, readVersion_, countRows_, rowQuery_, wrongRow_, endRead_;
    std::vector<std::int64_t> keys_;
    std::vector<float> vectors_;
    std::size_t width_ = 0;
    std::int64_t version_ = 0;
    bool loaded_ = false;
    std::atomic<std::size_t> heldBytes_{0};
};

}  // namespace kvo::nodes
