// Face database files in states no enrolment leaves them in.
#include "tests/support/FaceDatabaseFiles.h"

#include <sqlite3.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace vexa::test {

namespace {

namespace fs = std::filesystem;

// Deleters let unique_ptr close connections and finalize statements on every path, thrown
// exceptions included.
struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Database openDatabase(const fs::path& file) {
    sqlite3* db = nullptr;
    const int status = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite can hand back a connection even when opening fails, so it is owned before the status
    // is checked and closed by the throw.
    Database owned(db);
    if (status != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
    return owned;
}

void execute(sqlite3* db, const std::string& sql) {
    // sqlite3_exec runs every statement in the text; the first failure throws with the SQL and
    // SQLite's message.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
    }
}

Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    // A length of -1 reads the SQL up to its terminator, and only its first statement is compiled.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
    }
    return Statement(statement);
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

fs::path crashInTransaction(const fs::path& database, const std::string& sql) {
    const fs::path journal = database.string() + "-journal";
    std::string before;
    {
        // The connection lives only in this block, so it is closed before the journal is written
        // back and the file is left as a crashed writer would leave it.
        const Database db = openDatabase(database);
        // Without syncs the journal's header is complete on disk from the first changed page.
        execute(db.get(), "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; BEGIN IMMEDIATE");
        execute(db.get(), sql);
        // The journal is copied while the transaction is open, holding the pages as they were
        // before sql; the commit then deletes it.
        before = readAll(journal);
        execute(db.get(), "COMMIT");
    }
    writeAll(journal, before);
    return journal;
}

fs::path plantHotJournal(const fs::path& file) {
    // The donor sits beside file, named by process id so parallel test processes do not share it,
    // and the rename stays in one directory.
    const fs::path donor = file.parent_path() / ("donor-" + std::to_string(::getpid()) + ".db");
    fs::remove(donor);
    // With 4096-byte pages a 20000-byte value spans several pages, so the update journals more
    // than one.
    execute(openDatabase(donor).get(),
            "PRAGMA page_size = 4096; CREATE TABLE t (x BLOB); INSERT INTO t VALUES (zeroblob(20000))");
    const fs::path journal = crashInTransaction(donor, "UPDATE t SET x = randomblob(20000)");
    const fs::path planted = file.string() + "-journal";
    fs::rename(journal, planted);
    fs::remove(donor);
    return planted;
}

void switchToWalMode(const fs::path& database) {
    execute(openDatabase(database).get(), "PRAGMA journal_mode = WAL");
    if (readAll(database).substr(18, 2) != std::string("\2\2", 2)) {
        throw std::runtime_error(database.string() + " is not in WAL mode");
    }
}

void plantFaceRow(const fs::path& database, std::int64_t foreignKey, const std::vector<float>& values,
                  const std::string& table) {
    std::string blob;
    for (const float value : values) {
        // Each float's bits go in low byte first, so the blob is little-endian on any host.
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int b = 0; b < 4; ++b) blob.push_back(static_cast<char>(bits >> (8 * b)));
    }
    const Database db = openDatabase(database);
    // The table name is spliced in quotes, the values are bound; SQLITE_TRANSIENT makes SQLite
    // copy the blob before this function's buffer goes away.
    const Statement insert = prepare(db.get(), "INSERT INTO \"" + table + "\" (foreignKey, features) VALUES (?1, ?2)");
    sqlite3_bind_int64(insert.get(), 1, foreignKey);
    sqlite3_bind_blob64(insert.get(), 2, blob.data(), blob.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.get()));
}

std::vector<float> storedFaceRow(const fs::path& database, std::int64_t id, const std::string& table) {
    const Database db = openDatabase(database);
    const Statement select = prepare(db.get(), "SELECT features FROM \"" + table + "\" WHERE id = ?1");
    sqlite3_bind_int64(select.get(), 1, id);
    if (sqlite3_step(select.get()) != SQLITE_ROW) {
        throw std::runtime_error("no row " + std::to_string(id) + " in " + database.string());
    }
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(select.get(), 0));
    // Trailing bytes beyond a multiple of four are dropped; an empty blob gives an empty vector
    // and the loop never reads bytes.
    std::vector<float> values(static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0)) / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
        values[i] = std::bit_cast<float>(bits);
    }
    return values;
}

}  // namespace vexa::test
