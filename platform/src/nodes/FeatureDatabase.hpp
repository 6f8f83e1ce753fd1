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

class SqliteOpenPin;

// One connection to one feature table (see docs/face-database.md). Used by
// one thread at a time (a node's engine thread); not copyable.
//
// A writer gathers its inserts and deletes in one transaction, begun at the
// first of them and made durable by commit(); whatever is not committed is
// rolled back by rollback() or the destructor. A reader sees, at each
// search, the file that is at the path at that moment as it is then: every
// transaction other connections have committed, and bytes written into the
// file by other means.
//
// Only a regular file is opened, never through a symbolic link and never
// blocking (a FIFO is refused); a new file is created whole, as a new
// regular file. An existing file is used only when it begins with the SQLite
// header and holds the table with exactly the columns enrolment writes, both
// checked before SQLite may play a journal back into it (a writer's
// recovery after a crash) or read it through its write-ahead log (WAL
// mode); SQLite opens only the file checked, whatever the path names
// meanwhile: SQLite never rewrites a file of another kind. A new file is
// made beside the path first; a creation removes what killed ones left.
//
// Stored vectors have length 1 (within kLengthTolerance); a row of another
// length, as a zero or not finite one, is skipped by a search.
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
    // file, or the file cannot be opened, is empty, does not begin with the
    // SQLite header or its table is missing, a view or has other columns
    // ("'<path>' is not a face database: ...", also for a table only in the
    // write-ahead log); such a file is left untouched.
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
    // a vector whose length is not 1 (a search would skip it), a count of
    // values other than the table's rows have, or a database failure.
    std::int64_t insert(std::int64_t foreignKey, std::span<const float> features);
    // Writer: deletes every row of `foreignKey` in the open transaction
    // (beginning it). Returns how many rows went. Throws kvo::Exception.
    std::int64_t removeKey(std::int64_t foreignKey);
    // Writer: makes the open transaction durable; nothing to do without one.
    // Throws kvo::Exception when the commit fails (the transaction stays open).
    void commit();
    // Drops the open transaction, if any. Never fails.
    void rollback() noexcept;

    // Reader: the best match of each query, in order. Opens the file at the
    // path anew (with every check of opening) when another file has taken
    // the path, or when the file's size or times differ from, or it may have
    // changed unseen since (kSettleSeconds), when it was last opened; rereads
    // the table when another connection committed since the last search. A
    // zero query and stored vectors that are zero, not finite or not of
    // length 1 match nothing: such a query gets {-1, 0}. Throws
    // kvo::Exception when the file is gone from its path or is no face
    // database any more, a row's count of values differs from a query's
    // (checked before any vector is loaded), a row holds no float32 vector,
    // or the database fails.
    std::vector<Match> search(const std::vector<std::vector<float>>& queries);

    // Bytes of the table copy a reader keeps between searches. Any thread.
    std::size_t heldBytes() const noexcept { return heldBytes_.load(std::memory_order_relaxed); }

    // How long a connection waits for another one's lock before failing.
    static constexpr int kBusyTimeoutMs = 10000;

    // How far from 1 a stored vector's length may be. The feature extractor
    // divides by the length in double precision and rounds each value to
    // float, which moves the length by less than 1e-7; the tolerance leaves
    // ample room for extractors that normalise in float arithmetic, yet no
    // stored row scores more than 0.1% above a unit query's cosine.
    static constexpr double kLengthTolerance = 1e-3;

    // A file changed less than this long before it was looked at may change
    // again within the same time stamp (file systems stamp times in steps,
    // up to 2 s on some): a reader opens it anew at each search until it has
    // been left alone that long.
    static constexpr std::int64_t kSettleSeconds = 2;

private:
    struct CloseConnection {
        void operator()(sqlite3* db) const noexcept;
    };
    struct FinalizeStatement {
        void operator()(sqlite3_stmt* statement) const noexcept;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

    // A point in time as the file system gives it.
    struct Stamp {
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        auto operator<=>(const Stamp&) const = default;
    };
    // Which file a path named when it was checked, and what any write to it
    // changes: its size, its modification time (which can be set back) and
    // its status change time (which cannot).
    struct FileState {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        Stamp modified;
        Stamp changed;
        bool sameFile(const FileState& other) const { return device == other.device && inode == other.inode; }
        bool operator==(const FileState&) const = default;
    };
    static FileState stateOf(const struct stat& status);
    // Whether a file last changed at `changed` and looked at (then
    // unchanged) at `seen` cannot change again without a new time stamp.
    static bool settled(const Stamp& changed, const Stamp& seen);
    static Stamp now();

    // Opens the connection on the regular file at the path, creating it
    // first for a writer when nothing is there; checks its table.
    void connect();
    void createFile();
    // Opens `name` as SQLite takes it, a path made plain (plainFileName),
    // holding SQLite to the file `pin` names.
    void open(const std::string& name, int flags, const SqliteOpenPin& pin);
    // Returns whether the file is in WAL mode.
    bool checkHeader(int fd) const;
    // Checks a file in WAL mode as it is, without its write-ahead log.
    void checkWithoutLog(const struct stat& checked);
    // Throws "not a face database" for `missing` when there is no table of that name.
    void checkTable(const std::string& missing);
    std::string noTable() const;
    void prepareStatements();
    // Reader: reconnects when another file has taken the path or the file
    // may have changed since it was opened; throws when none is there any
    // more.
    void followPath();
    void reconnect();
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
    // The file as it was checked before it was opened, and when that was.
    FileState state_;
    Stamp seen_;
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
