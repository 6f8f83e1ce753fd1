// Holding SQLite to the one file that was checked, whatever its path names meanwhile.
#pragma once

#include <cstdint>

struct stat;

namespace kvo::nodes {

// While one lives on a thread, every file SQLite's unix file layer opens on
// that thread must be the file `pinned` describes (its device and inode):
// an open of another file fails as if nothing were at the path. So a path
// swapped for another file after the check cannot hand SQLite that file.
// SQLite finds no other file by name meanwhile either: no journal beside
// it (so reading it meanwhile plays none back: the file is read as it is),
// and no descriptor it kept open to reuse.
//
// `handOver`, unless it holds -1, is a descriptor of that file opened with
// the access SQLite will ask for: SQLite's first open takes it instead of
// opening the name, sets it to -1, and from then on it is SQLite's to close. (The system
// drops all of a process's record locks on a file when any of its
// descriptors of it is closed; SQLite keeps its own open while other
// connections hold locks, ours it could not.)
//
// Hold one over one connection's sqlite3_open_v2 and the reads that check
// the file. Throws kvo::Exception when SQLite's default file layer lets no
// one watch its opens. Not copyable; one at a time per thread. Outside
// one, SQLite's calls on every thread go through unchanged.
class SqliteOpenPin {
public:
    SqliteOpenPin(const struct stat& pinned, int& handOver);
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
    int& handOver_;
    bool refused_ = false;
};

}  // namespace kvo::nodes
