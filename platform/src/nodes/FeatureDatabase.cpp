// Face feature vectors kept in one table of an SQLite file.
#include "nodes/FeatureDatabase.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <numeric>

#include "kvo/core/Exception.hpp"

namespace kvo::nodes {

namespace {

std::string quote(const std::string& identifier) { return "\"" + identifier + "\""; }

// This SQLite reads a name starting "file:" as a URI whatever the open
// flags say, and ":memory:" as no file at all; "./" keeps both plain paths.
std::string plainFileName(const std::string& path) {
    std::string head = path.substr(0, 5);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return path.starts_with(':') || head == "file:" ? "./" + path : path;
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

std::vector<float> decode(const unsigned char* bytes, std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
        values[i] = std::bit_cast<float>(bits);
    }
    return values;
}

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

void FeatureDatabase::checkTableName(const std::string& table) {
    const auto word = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
    if (table.empty() || std::isdigit(static_cast<unsigned char>(table.front())) ||
        !std::all_of(table.begin(), table.end(), word)) {
        throw Exception("face table name '" + table + "' is not letters, digits and '_' starting with a letter or '_'");
    }
}

FeatureDatabase::FeatureDatabase(const std::string& path, const std::string& table, Mode mode)
    : path_(path), table_(table) {
    checkTableName(table_);
    // One connection per node, used by one thread: SQLite's own locking is not needed.
    if (mode == Mode::Writer) {
        open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
        // SQLite falls back to reading a write-protected file; fail here, not at the first insert.
        if (sqlite3_db_readonly(db_.get(), "main") == 1) {
            throw Exception("face database '" + path_ + "' cannot be opened for writing");
        }
        createTable();
        begin_ = prepare("BEGIN IMMEDIATE");
        insert_ = prepare("INSERT INTO " + quote(table_) + " (foreignKey, features) VALUES (?1, ?2)");
        remove_ = prepare("DELETE FROM " + quote(table_) + " WHERE foreignKey = ?1");
        commit_ = prepare("COMMIT");
    } else {
        open(SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        rowQuery_ = prepareRowQuery();
        beginRead_ = prepare("BEGIN");
        readVersion_ = prepare("PRAGMA data_version");
        endRead_ = prepare("COMMIT");
    }
}

FeatureDatabase::~FeatureDatabase() { rollback(); }

void FeatureDatabase::open(int flags) {
    sqlite3* db = nullptr;
    const int status = sqlite3_open_v2(plainFileName(path_).c_str(), &db, flags, nullptr);
    db_.reset(db);
    if (status != SQLITE_OK) {
        throw Exception("face database '" + path_ +
                        "' cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(status)));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

// All in one transaction, so that a table found wanting is refused before
// anything is written; closing the connection rolls it back.
void FeatureDatabase::createTable() {
    execute("BEGIN IMMEDIATE", "cannot begin a transaction");
    execute(("CREATE TABLE IF NOT EXISTS " + quote(table_) +
             " (id INTEGER PRIMARY KEY, foreignKey INTEGER NOT NULL, features BLOB NOT NULL)")
                .c_str(),
            "cannot create its table");
    prepareRowQuery();
    execute(("CREATE INDEX IF NOT EXISTS " + quote(table_ + "_foreignKey") + " ON " + quote(table_) + " (foreignKey)")
                .c_str(),
            "cannot index its table");
    execute("COMMIT", "cannot commit its table");
}

FeatureDatabase::Statement FeatureDatabase::prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        fail("cannot prepare a statement");
    }
    return Statement(statement);
}

FeatureDatabase::Statement FeatureDatabase::prepareRowQuery() {
    const std::string sql = "SELECT id, foreignKey, features FROM " + quote(table_) + " ORDER BY id";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) == SQLITE_OK) {
        return Statement(statement);
    }
    // ERROR: no such table or column.
    const int code = sqlite3_errcode(db_.get());
    if (code == SQLITE_ERROR || code == SQLITE_CORRUPT) {
        throw Exception("'" + path_ + "' is not a face database: " + sqlite3_errmsg(db_.get()));
    }
    fail("cannot read its table");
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
    if (sqlite3_errcode(db_.get()) == SQLITE_NOTADB) {
        throw Exception("'" + path_ + "' is not a face database: " + message);
    }
    throw Exception("face database '" + path_ + "': " + doing + ": " + message);
}

void FeatureDatabase::beginWrite() {
    if (!sqlite3_get_autocommit(db_.get())) return;
    Reset reset(begin_.get());
    step(begin_.get(), "cannot begin a transaction");
}

std::int64_t FeatureDatabase::insert(std::int64_t foreignKey, std::span<const float> features) {
    if (features.empty()) throw Exception("face database '" + path_ + "': a feature vector to insert is empty");
    beginWrite();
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
    reloadWhenChanged();
    std::vector<Match> matches;
    matches.reserve(queries.size());
    for (const auto& query : queries) {
        Match best;
        bool found = false;
        for (const Row& row : rows_) {
            if (row.features.size() != query.size()) {
                throw Exception("face database '" + path_ + "': row " + std::to_string(row.id) + " of table '" +
                                table_ + "' has " + std::to_string(row.features.size()) +
                                " features, the query vector " + std::to_string(query.size()));
            }
            const float score = std::inner_product(query.begin(), query.end(), row.features.begin(), 0.0f);
            if (!found || score > best.score) best = {row.foreignKey, score};
            found = true;
        }
        matches.push_back(best);
    }
    return matches;
}

// The version and the rows are read in one read transaction, so the copy
// matches the version it is kept under.
void FeatureDatabase::reloadWhenChanged() {
    {
        Reset reset(beginRead_.get());
        step(beginRead_.get(), "cannot begin reading");
    }
    try {
        std::int64_t version = 0;
        {
            Reset reset(readVersion_.get());
            step(readVersion_.get(), "cannot read its data version");
            version = sqlite3_column_int64(readVersion_.get(), 0);
        }
        if (!loaded_ || version != version_) {
            readRows();
            version_ = version;
        }
        Reset reset(endRead_.get());
        step(endRead_.get(), "cannot end reading");
    } catch (...) {
        rollback();
        throw;
    }
}

void FeatureDatabase::readRows() {
    loaded_ = false;
    rows_.clear();
    sqlite3_stmt* query = rowQuery_.get();
    Reset reset(query);
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(query)) == SQLITE_ROW) {
        Row row;
        row.id = sqlite3_column_int64(query, 0);
        // Types first: reading a value may convert it.
        const bool typed =
            sqlite3_column_type(query, 1) == SQLITE_INTEGER && sqlite3_column_type(query, 2) == SQLITE_BLOB;
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(query, 2));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(query, 2));
        if (!typed || size == 0 || size % 4 != 0) {
            throw Exception("face database '" + path_ + "': row " + std::to_string(row.id) + " of table '" + table_ +
                            "' holds no integer key and float32 vector");
        }
        row.foreignKey = sqlite3_column_int64(query, 1);
        row.features = decode(bytes, size / 4);
        rows_.push_back(std::move(row));
    }
    if (status != SQLITE_DONE) fail("cannot read its table");
    loaded_ = true;
}

}  // namespace kvo::nodes
