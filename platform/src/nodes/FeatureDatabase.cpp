// Face feature vectors kept in one table of an SQLite file.
#include "nodes/FeatureDatabase.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>
#include <random>
#include <sstream>
#include <string_view>

#include <sys/stat.h>

#include "kvo/core/Exception.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "nodes/CreationTemporaries.hpp"
#include "nodes/SqliteOpenPin.hpp"

namespace kvo::nodes {

namespace {

const char* const kLogger = "root";

std::string quote(const std::string& identifier) { return "\"" + identifier + "\""; }

// This SQLite reads a name starting "file:" as a URI whatever the open
// flags say, and ":memory:" as no file at all; "./" keeps both plain paths.
std::string plainFileName(const std::string& path) {
    std::string head = path.substr(0, 5);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return path.starts_with(':') || head == "file:" ? "./" + path : path;
}

// The end of "cannot be opened" for an open(2) failing with `error`; a
// writer opens the file read-write (as SQLite will use it).
std::string whyNotOpened(int error, bool forWriting) {
    constexpr struct {
        int error;
        bool forWritingOnly;
        const char* reason;  // nullptr: "for writing" and the system's text
    } kReasons[] = {
        {ELOOP, false, "it is a symbolic link"},
        {EISDIR, false, "it is not a regular file"},
        {EACCES, true, nullptr},
        {EROFS, true, nullptr},
    };
    for (const auto& known : kReasons) {
        if (known.error != error || (known.forWritingOnly && !forWriting)) continue;
        return known.reason ? std::string(": ") + known.reason : std::string(" for writing: ") + std::strerror(error);
    }
    return std::string(": ") + std::strerror(error);
}

// The URI of the file at `path` read as it is: SQLite then reads neither a
// journal nor a write-ahead log, takes no lock and writes nothing. Every
// byte but a few plain ones is escaped, since '?', '#' and '%' mean
// something in a URI; an absolute path gets an empty authority, or "//x"
// would name a host.
std::string immutableUri(const std::string& path) {
    constexpr std::string_view kPlain = "/._-~";
    constexpr std::string_view kHex = "0123456789ABCDEF";
    const std::string name = plainFileName(path);
    std::string uri = name.starts_with('/') ? "file://" : "file:";
    for (const unsigned char c : name) {
        if (std::isalnum(c) || kPlain.find(static_cast<char>(c)) != std::string_view::npos) {
            uri += static_cast<char>(c);
        } else {
            uri += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return uri + "?immutable=1";
}

// Vectors are stored as float32 values, little-endian whatever the host's
// byte order, so files move between machines.
void encode(std::span<const float> values, std::vector<unsigned char>& bytes) {
    bytes.resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(values[i]);
        for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
}

void decode(const unsigned char* bytes, std::size_t count, float* values) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
        values[i] = std::bit_cast<float>(bits);
    }
}

bool isZero(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

// A query that can be matched: some contrast, and every value finite (a
// NaN would block or win against every other row).
bool usable(std::span<const float> values) {
    return !isZero(values) && std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// In double, where no float's square overflows.
double lengthOf(std::span<const float> values) {
    double sum = 0;
    for (const float v : values) sum += static_cast<double>(v) * v;
    return std::sqrt(sum);
}

// A stored vector as enrolment writes them: of length 1, so its score is a
// cosine. A zero or not finite vector is not, and a huge one would win
// against every other row.
bool unitLength(std::span<const float> values) {
    return std::abs(lengthOf(values) - 1.0) <= FeatureDatabase::kLengthTolerance;
}

std::string columnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? text : "";
}

// The columns of a face table, in order.
struct ExpectedColumn {
    const char* name;
    const char* type;
    int notNull;
    int primaryKey;
};
constexpr ExpectedColumn kColumns[] = {
    {"id", "INTEGER", 0, 1},
    {"foreignKey", "INTEGER", 1, 0},
    {"features", "BLOB", 1, 0},
};

// What every SQLite database file begins with.
constexpr char kSqliteHeader[16] = "SQLite format 3";
// The header's read version: 2 puts the file in WAL mode.
constexpr std::size_t kWalReadVersionAt = 19;
constexpr char kWalReadVersion = 2;

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

struct RemoveFile {
    const std::string& name;
    ~RemoveFile() { ::unlink(name.c_str()); }
};

// Readies a kept statement for its next use, however this one ends.
class Reset {
public:
    explicit Reset(sqlite3_stmt* statement) : statement_(statement) {}
    ~Reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

private:
    sqlite3_stmt* statement_;
};

}  // namespace

void FeatureDatabase::CloseConnection::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void FeatureDatabase::FinalizeStatement::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

FeatureDatabase::FileState FeatureDatabase::stateOf(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev),
            static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            {status.st_mtim.tv_sec, status.st_mtim.tv_nsec},
            {status.st_ctim.tv_sec, status.st_ctim.tv_nsec}};
}

bool FeatureDatabase::settled(const Stamp& changed, const Stamp& seen) {
    return changed <= Stamp{seen.seconds - kSettleSeconds, seen.nanoseconds};
}

// The clock file times are stamped from.
FeatureDatabase::Stamp FeatureDatabase::now() {
    struct timespec time {};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return {time.tv_sec, time.tv_nsec};
}

void FeatureDatabase::checkTableName(const std::string& table) {
    const auto word = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
    if (table.empty() || std::isdigit(static_cast<unsigned char>(table.front())) ||
        !std::all_of(table.begin(), table.end(), word)) {
        throw Exception("face table name '" + table + "' is not letters, digits and '_' starting with a letter or '_'");
    }
}

FeatureDatabase::FeatureDatabase(const std::string& path, const std::string& table, Mode mode)
    : path_(path), table_(table), mode_(mode) {
    checkTableName(table_);
    // The C library would end the name at the NUL and open another file.
    if (const auto nul = path_.find('\0'); nul != std::string::npos) {
        throw Exception("face database path '" + path_.substr(0, nul) + "' is followed by a NUL byte");
    }
    connect();
}

FeatureDatabase::~FeatureDatabase() { rollback(); }

void FeatureDatabase::connect() {
    const bool writer = mode_ == Mode::Writer;
    for (bool created = false;; created = true) {
        // Opened with the access SQLite asks for, as SQLite takes it over.
        // Non-blocking: opening a FIFO would otherwise wait for a writer.
        Descriptor file{
            ::open(path_.c_str(), (writer ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)};
        if (file.fd < 0) {
            const int error = errno;
            if (error == ENOENT && writer && !created) {
                createFile();
                continue;
            }
            throw Exception("face database '" + path_ + "' cannot be opened" + whyNotOpened(error, writer));
        }
        // Taken before the look, so a change after it is never taken for settled.
        const Stamp seen = now();
        struct stat checked {};
        if (::fstat(file.fd, &checked) != 0) {
            throw Exception("face database '" + path_ + "' cannot be opened: " + std::strerror(errno));
        }
        if (!S_ISREG(checked.st_mode)) {
            throw Exception("face database '" + path_ + "' cannot be opened: it is not a regular file");
        }
        const bool logged = checkHeader(file.fd);
        if (logged) checkWithoutLog(checked);
        {
            const SqliteOpenPin pin(checked, file.fd);
            open(plainFileName(path_), writer ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, pin);
            // SQLite finds no journal while the pin holds: the file is read as it is, and only a face
            // database gets SQLite's recovery below.
            if (!logged) checkTable(noTable());
        }
        // SQLite falls back to reading a write-protected file; fail here, not at the first insert.
        if (writer && sqlite3_db_readonly(db_.get(), "main") == 1) {
            throw Exception("face database '" + path_ + "' cannot be opened for writing");
        }
        // A writer plays a hot journal back here and reads the table as recovered; a reader cannot and fails.
        // A file in WAL mode is read through its write-ahead log from here on.
        checkTable(noTable());
        prepareStatements();
        state_ = stateOf(checked);
        seen_ = seen;
        return;
    }
}

// The file gets its table before it takes the path, so nobody ever finds an
// empty file there; and it takes the path only where nothing is, not even a
// dangling symbolic link.
void FeatureDatabase::createFile() {
    const CreationLock creating(path_);
    std::random_device random;
    std::string temporary;
    Descriptor file{-1};
    for (int attempt = 0; file.fd < 0; ++attempt) {
        temporary = creationTemporaryName(path_, random());
        file.fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file.fd < 0 && (errno != EEXIST || attempt == 8)) {
            throw Exception("face database '" + path_ + "' cannot be created: " + std::strerror(errno));
        }
    }
    const RemoveFile removeTemporary{temporary};
    try {
        struct stat created {};
        if (::fstat(file.fd, &created) != 0) {
            throw Exception("face database '" + path_ + "' cannot be created: " + std::strerror(errno));
        }
        {
            const SqliteOpenPin pin(created, file.fd);
            open(plainFileName(temporary), SQLITE_OPEN_READWRITE, pin);
        }
        createTable();
        db_.reset();
    } catch (...) {
        db_.reset();
        ::unlink((temporary + "-journal").c_str());
        throw;
    }
    // A concurrent enrolment may have put its own new file there first: that one is used.
    if (::link(temporary.c_str(), path_.c_str()) != 0 && errno != EEXIST) {
        throw Exception("face database '" + path_ + "' cannot be created: " + std::strerror(errno));
    }
}

void FeatureDatabase::open(const std::string& name, int flags, const SqliteOpenPin& pin) {
    sqlite3* db = nullptr;
    // One connection per node, used by one thread: SQLite's own locking is not needed.
    const int status = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(db);
    if (pin.refused()) {
        throw Exception("face database '" + path_ + "' cannot be opened: it was replaced while being opened");
    }
    if (status != SQLITE_OK) {
        throw Exception("face database '" + path_ +
                        "' cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(status)));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The file comes from outside: its schema runs no function of consequence.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
}

// SQLite plays a hot journal beside the path back into the file before it
// reads the file's header: a file of another kind would be rewritten before
// being refused. Read through the descriptor checked, before SQLite opens
// the path. (A new database is made in a file of our own, not through here.)
// Returns whether the header puts the file in WAL mode.
bool FeatureDatabase::checkHeader(int fd) const {
    char header[kWalReadVersionAt + 1];
    const ssize_t count = ::pread(fd, header, sizeof header, 0);
    if (count < 0) throw Exception("face database '" + path_ + "' cannot be opened: " + std::strerror(errno));
    if (count == 0) notAFaceDatabase("it is empty");
    if (static_cast<std::size_t>(count) < sizeof kSqliteHeader ||
        std::memcmp(header, kSqliteHeader, sizeof kSqliteHeader) != 0) {
        notAFaceDatabase("it does not begin with the SQLite header");
    }
    return static_cast<std::size_t>(count) == sizeof header && header[kWalReadVersionAt] == kWalReadVersion;
}

// SQLite reads a file in WAL mode through the write-ahead log beside it, a
// file it opens by name, which the pin cannot allow before the check (nor
// would the log leave the file as it is). So such a file is checked first
// through a connection of its own in SQLite's immutable mode, which reads
// the file alone: no log, no journal, no lock. Its open is pinned to the
// checked file too; SQLite's close keeps the descriptor while another
// connection of the process holds a lock on the file.
void FeatureDatabase::checkWithoutLog(const struct stat& checked) {
    int noDescriptor = -1;
    {
        const SqliteOpenPin pin(checked, noDescriptor);
        open(immutableUri(path_), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, pin);
    }
    checkTable("no table '" + table_ +
               "' in the file itself (in WAL mode a table only in the write-ahead log is not trusted: checkpoint "
               "the database first)");
    db_.reset();
}

std::string FeatureDatabase::noTable() const { return "no table '" + table_ + "'"; }

// In a new file of our own, in one transaction.
void FeatureDatabase::createTable() {
    execute("BEGIN IMMEDIATE", "cannot begin a transaction");
    execute(("CREATE TABLE " + quote(table_) +
             " (id INTEGER PRIMARY KEY, foreignKey INTEGER NOT NULL, features BLOB NOT NULL)")
                .c_str(),
            "cannot create its table");
    execute(("CREATE INDEX " + quote(table_ + "_foreignKey") + " ON " + quote(table_) + " (foreignKey)").c_str(),
            "cannot index its table");
    execute("COMMIT", "cannot commit its table");
}

// A view or a virtual table could hand over anything, and so could generated
// columns: only a plain table with exactly the columns enrolment writes is used.
void FeatureDatabase::checkTable(const std::string& missing) {
    const Statement kind = prepare("SELECT type, sql FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE");
    if (sqlite3_bind_text(kind.get(), 1, table_.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        fail("cannot read its schema");
    }
    const int found = sqlite3_step(kind.get());
    if (found == SQLITE_DONE) notAFaceDatabase(missing);
    if (found != SQLITE_ROW) fail("cannot read its schema");
    const std::string type = columnText(kind.get(), 0);
    if (type != "table" || ::strncasecmp(columnText(kind.get(), 1).c_str(), "CREATE TABLE", 12) != 0) {
        notAFaceDatabase("'" + table_ + "' is a " + (type == "table" ? "virtual table" : type) + ", not a table");
    }

    const Statement columns = prepare("SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(?1)");
    if (sqlite3_bind_text(columns.get(), 1, table_.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        fail("cannot read its columns");
    }
    std::size_t count = 0;
    bool expected = true;
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(columns.get())) == SQLITE_ROW) {
        const ExpectedColumn* column = count < std::size(kColumns) ? &kColumns[count] : nullptr;
        expected = expected && column && ::strcasecmp(columnText(columns.get(), 0).c_str(), column->name) == 0 &&
                   ::strcasecmp(columnText(columns.get(), 1).c_str(), column->type) == 0 &&
                   sqlite3_column_int(columns.get(), 2) == column->notNull &&
                   sqlite3_column_int(columns.get(), 3) == column->primaryKey &&
                   sqlite3_column_int(columns.get(), 4) == 0;
        ++count;
    }
    if (status != SQLITE_DONE) fail("cannot read its columns");
    if (!expected || count != std::size(kColumns)) {
        notAFaceDatabase("table '" + table_ +
                         "' does not have exactly the columns id INTEGER PRIMARY KEY, foreignKey INTEGER NOT NULL, "
                         "features BLOB NOT NULL");
    }
}

void FeatureDatabase::prepareStatements() {
    const std::string table = quote(table_);
    if (mode_ == Mode::Writer) {
        begin_ = prepare("BEGIN IMMEDIATE");
        insert_ = prepare("INSERT INTO " + table + " (foreignKey, features) VALUES (?1, ?2)");
        remove_ = prepare("DELETE FROM " + table + " WHERE foreignKey = ?1");
        commit_ = prepare("COMMIT");
        otherLength_ = prepare("SELECT length(features) FROM " + table + " WHERE length(features) != ?1 LIMIT 1");
        return;
    }
    beginRead_ = prepare("BEGIN");
    readVersion_ = prepare("PRAGMA data_version");
    countRows_ = prepare("SELECT count(*) FROM " + table);
    // typeof() and length() read no blob's bytes: a row of any size is found before anything is loaded.
    wrongRow_ = prepare(
        "SELECT id, typeof(foreignKey) = 'integer' AND typeof(features) = 'blob', length(features) "
        "FROM " +
        table +
        " WHERE typeof(foreignKey) != 'integer' OR typeof(features) != 'blob' OR "
        "length(features) != ?1 ORDER BY id LIMIT 1");
    rowQuery_ = prepare("SELECT foreignKey, features FROM " + table + " ORDER BY id");
    endRead_ = prepare("COMMIT");
}

FeatureDatabase::Statement FeatureDatabase::prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        fail("cannot prepare a statement");
    }
    return Statement(statement);
}

void FeatureDatabase::execute(const char* sql, const char* doing) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(doing);
}

void FeatureDatabase::step(sqlite3_stmt* statement, const char* doing) {
    const int status = sqlite3_step(statement);
    if (status != SQLITE_ROW && status != SQLITE_DONE) fail(doing);
}

void FeatureDatabase::fail(const char* doing) const {
    const std::string message = sqlite3_errmsg(db_.get());
    if (sqlite3_errcode(db_.get()) == SQLITE_NOTADB) notAFaceDatabase(message);
    throw Exception("face database '" + path_ + "': " + doing + ": " + message);
}

void FeatureDatabase::notAFaceDatabase(const std::string& why) const {
    throw Exception("'" + path_ + "' is not a face database: " + why);
}

void FeatureDatabase::beginWrite() {
    if (!sqlite3_get_autocommit(db_.get())) return;
    Reset reset(begin_.get());
    step(begin_.get(), "cannot begin a transaction");
    checkedWidth_ = 0;
}

std::int64_t FeatureDatabase::insert(std::int64_t foreignKey, std::span<const float> features) {
    if (features.empty()) throw Exception("face database '" + path_ + "': a feature vector to insert is empty");
    if (!std::all_of(features.begin(), features.end(), [](float v) { return std::isfinite(v); })) {
        throw Exception("face database '" + path_ + "': a feature vector to insert holds a value that is not finite");
    }
    if (isZero(features)) {
        throw Exception("face database '" + path_ +
                        "': a feature vector to insert is zero (a face without contrast); it would match nothing, "
                        "so it is not stored");
    }
    if (!unitLength(features)) {
        std::ostringstream length;
        length << lengthOf(features);
        throw Exception("face database '" + path_ + "': a feature vector to insert has length " + length.str() +
                        ", not 1; a search would skip it, so it is not stored");
    }
    beginWrite();
    // Under the write lock only this transaction changes the rows: one look per length suffices.
    if (checkedWidth_ != features.size()) {
        Reset reset(otherLength_.get());
        if (sqlite3_bind_int64(otherLength_.get(), 1, static_cast<sqlite3_int64>(features.size() * 4)) != SQLITE_OK) {
            fail("cannot read its table");
        }
        const int status = sqlite3_step(otherLength_.get());
        if (status == SQLITE_ROW) {
            throw Exception("face database '" + path_ + "': table '" + table_ + "' holds vectors of " +
                            std::to_string(sqlite3_column_int64(otherLength_.get(), 0) / 4) + " values, this one " +
                            std::to_string(features.size()));
        }
        if (status != SQLITE_DONE) fail("cannot read its table");
        checkedWidth_ = features.size();
    }
    encode(features, blob_);
    Reset reset(insert_.get());
    if (sqlite3_bind_int64(insert_.get(), 1, foreignKey) != SQLITE_OK ||
        sqlite3_bind_blob64(insert_.get(), 2, blob_.data(), blob_.size(), SQLITE_STATIC) != SQLITE_OK) {
        fail("cannot insert");
    }
    step(insert_.get(), "cannot insert");
    return sqlite3_last_insert_rowid(db_.get());
}

std::int64_t FeatureDatabase::removeKey(std::int64_t foreignKey) {
    beginWrite();
    Reset reset(remove_.get());
    if (sqlite3_bind_int64(remove_.get(), 1, foreignKey) != SQLITE_OK) fail("cannot delete");
    step(remove_.get(), "cannot delete");
    return sqlite3_changes64(db_.get());
}

void FeatureDatabase::commit() {
    if (sqlite3_get_autocommit(db_.get())) return;
    Reset reset(commit_.get());
    step(commit_.get(), "cannot commit");
}

void FeatureDatabase::rollback() noexcept {
    if (db_ && !sqlite3_get_autocommit(db_.get())) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

std::vector<FeatureDatabase::Match> FeatureDatabase::search(const std::vector<std::vector<float>>& queries) {
    followPath();
    {
        Reset reset(beginRead_.get());
        step(beginRead_.get(), "cannot begin reading");
    }
    // The version and the rows are read in one read transaction, so the copy
    // matches the version it is kept under.
    std::vector<Match> matches;
    matches.reserve(queries.size());
    try {
        {
            Reset reset(readVersion_.get());
            step(readVersion_.get(), "cannot read its data version");
            const std::int64_t version = sqlite3_column_int64(readVersion_.get(), 0);
            if (version != version_) loaded_ = false;
            version_ = version;
        }
        for (const auto& query : queries) {
            Match best;
            // A query without contrast carries no identity: it matches nothing.
            if (!usable(query)) {
                matches.push_back(best);
                continue;
            }
            if (!loaded_ || width_ != query.size()) readRows(query.size());
            bool found = false;
            for (std::size_t row = 0; row < keys_.size(); ++row) {
                const float score =
                    std::inner_product(query.begin(), query.end(), vectors_.data() + row * width_, 0.0f);
                if (!found || score > best.score) best = {keys_[row], score};
                found = true;
            }
            matches.push_back(best);
        }
        Reset reset(endRead_.get());
        step(endRead_.get(), "cannot end reading");
    } catch (...) {
        rollback();
        throw;
    }
    return matches;
}

// SQLite notices a commit of another connection by the header's change
// counter and page counts, but not bytes written into the file otherwise
// (`cp backup.db faces.db` keeps the file): two databases of as many commits
// share those, and SQLite's cache would go on serving the old pages. Any
// write changes the size or the times, and the status change time cannot be
// set back; only a change within the same time stamp as the one seen goes
// unnoticed, which is why a file changed shortly before it was opened is
// opened anew at each search until it has settled.
void FeatureDatabase::followPath() {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) != 0) {
        const int error = errno;
        throw Exception("face database '" + path_ + "' cannot be opened: " +
                        (error == ENOENT ? "the file is gone from its path" : std::strerror(error)));
    }
    const FileState state = stateOf(status);
    if (state == state_ && settled(state_.changed, seen_)) return;
    if (!state.sameFile(state_)) {
        KVO_LOG_INFO(kLogger, "FeatureDatabase.search: another file is at '" << log::clientTextForLog(path_)
                                                                             << "' now, opening it");
    } else if (!(state == state_)) {
        KVO_LOG_INFO(kLogger, "FeatureDatabase.search: '" << log::clientTextForLog(path_)
                                                          << "' was written to, opening it again");
    }
    reconnect();
}

void FeatureDatabase::reconnect() {
    // Statements before their connection.
    for (Statement* statement : {&beginRead_, &readVersion_, &countRows_, &wrongRow_, &rowQuery_, &endRead_}) {
        statement->reset();
    }
    db_.reset();
    state_ = {};
    forgetRows();
    connect();
}

void FeatureDatabase::forgetRows() {
    loaded_ = false;
    keys_ = {};
    vectors_ = {};
    heldBytes_ = 0;
}

// Every row must hold a key and `width` float32 values; the first that does
// not is named before any vector is loaded.
void FeatureDatabase::checkRowLengths(std::size_t width) {
    sqlite3_stmt* query = wrongRow_.get();
    Reset reset(query);
    if (sqlite3_bind_int64(query, 1, static_cast<sqlite3_int64>(width * 4)) != SQLITE_OK) fail("cannot read its table");
    const int status = sqlite3_step(query);
    if (status == SQLITE_DONE) return;
    if (status != SQLITE_ROW) fail("cannot read its table");
    const std::string row = "face database '" + path_ + "': row " + std::to_string(sqlite3_column_int64(query, 0)) +
                            " of table '" + table_ + "'";
    const std::int64_t bytes = sqlite3_column_int64(query, 2);
    if (sqlite3_column_int(query, 1) == 0 || bytes == 0 || bytes % 4 != 0) {
        throw Exception(row + " holds no integer key and float32 vector");
    }
    throw Exception(row + " has " + std::to_string(bytes / 4) + " features, the query vector " + std::to_string(width));
}

void FeatureDatabase::readRows(std::size_t width) {
    forgetRows();
    checkRowLengths(width);
    {
        Reset reset(countRows_.get());
        step(countRows_.get(), "cannot count its rows");
        const auto count = static_cast<std::size_t>(sqlite3_column_int64(countRows_.get(), 0));
        keys_.reserve(count);
        vectors_.reserve(count * width);
    }
    sqlite3_stmt* query = rowQuery_.get();
    Reset reset(query);
    std::size_t unusable = 0;
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(query)) == SQLITE_ROW) {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(query, 1));
        if (static_cast<std::size_t>(sqlite3_column_bytes(query, 1)) != width * 4) fail("cannot read its table");
        const std::size_t at = vectors_.size();
        vectors_.resize(at + width);
        decode(bytes, width, vectors_.data() + at);
        if (!unitLength(std::span<const float>(vectors_.data() + at, width))) {
            vectors_.resize(at);
            ++unusable;
            continue;
        }
        keys_.push_back(sqlite3_column_int64(query, 0));
    }
    if (status != SQLITE_DONE) fail("cannot read its table");
    if (unusable > 0) {
        KVO_LOG_WARNING(kLogger, "FeatureDatabase.search: skipped "
                                     << unusable << " row(s) of table '" << table_ << "' in '"
                                     << log::clientTextForLog(path_)
                                     << "': a vector that is zero, not finite or not of length 1 matches nothing");
    }
    width_ = width;
    loaded_ = true;
    heldBytes_ = keys_.capacity() * sizeof(std::int64_t) + vectors_.capacity() * sizeof(float);
}

}  // namespace kvo::nodes
