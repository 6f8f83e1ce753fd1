// Holding SQLite to the one file that was checked, whatever its path names meanwhile.
#pragma once

#include <cstdint>

struct stat;

namespace kvo::nodes {

// While one lives on a thread, every file SQLite's unix file layer opens on
// that thread must be the file `pinned` describes (its device and inode):
// an open of another file fails as if nothing were at the path, and no
// descriptor SQLite kept open on another file is reused. So a path swapped
// for another file after the check cannot hand SQLite that file, and a hot
// journal beside it is played back only into the file checked. Scope it to
// one sqlite3_open_v2 of that file, whose only file is the database.
// Throws kvo::Exception when SQLite's default file layer lets no one watch
// its opens. Not copyable; one at a time per thread. Outside one, SQLite's
// opens on every thread go through unchanged.
class SqliteOpenPin {
public:
    explicit SqliteOpenPin(const struct stat& pinned);
    ~SqliteOpenPin();

    SqliteOpenPin(const SqliteOpenPin&) = delete;
    SqliteOpenPin& operator=(const SqliteOpenPin&) = delete;

    // Whether SQLite opened another file since this was made (and was refused it).
    bool refused() const noexcept { return refused_; }

private:
    // In place of SQLite's open(2) and stat(2), on every thread.
    static int open(const char* path, int flags, int mode);
    static int stat(const char* path, struct stat* status);
    bool holds(const struct stat& file) const noexcept;

    const std::uint64_t device_;
    const std::uint64_t inode_;
    bool refused_ = false;
};

}  // namespace kvo::nodes
