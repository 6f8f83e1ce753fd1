// Face database files in states no enrolment leaves them in, made at test time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vexa::test {

// Runs `sql` on the SQLite file `database` in one transaction and commits
// it, then puts back the rollback journal as it stood before the commit:
// what a crash between writing the changes and ending the transaction
// leaves. The next connection to open the file plays the journal back and
// so undoes `sql`. Returns the journal's path. Throws std::runtime_error.
std::filesystem::path crashInTransaction(const std::filesystem::path& database, const std::string& sql);

// Writes "<file>-journal": the hot rollback journal of another database of
// a few pages (see crashInTransaction). SQLite opening `file` would play it
// back into `file`, which would then hold that database's pages. Returns the
// journal's path. Throws std::runtime_error.
std::filesystem::path plantHotJournal(const std::filesystem::path& file);

// Switches the SQLite file `database` to WAL mode, as its owner could
// (PRAGMA journal_mode=wal). Throws std::runtime_error.
void switchToWalMode(const std::filesystem::path& database);

// Adds a row to `table` of the SQLite file `database` as another program
// could: `values` as little-endian float32, whatever they are. Throws
// std::runtime_error.
void plantFaceRow(const std::filesystem::path& database, std::int64_t foreignKey, const std::vector<float>& values,
                  const std::string& table = "faces");

// The vector of row `id` of `table`, decoded from little-endian float32.
// Throws std::runtime_error when there is no such row.
std::vector<float> storedFaceRow(const std::filesystem::path& database, std::int64_t id,
                                 const std::string& table = "faces");

}  // namespace vexa::test
