// SQLite opens a database by its name; between our check and that open the
// name may come to mean another file. The unix file layer lets its system
// calls be replaced, so its opens are watched and held to the checked file.
#include "nodes/SqliteOpenPin.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include "kvo/core/Exception.hpp"

namespace kvo::nodes {

namespace {

thread_local SqliteOpenPin* current = nullptr;

using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);
OpenCall systemOpen = nullptr;
StatCall systemStat = nullptr;

template <typename Call>
Call systemCall(sqlite3_vfs* vfs, const char* name) {
    return reinterpret_cast<Call>(vfs->xGetSystemCall(vfs, name));
}

template <typename Call>
bool replace(sqlite3_vfs* vfs, const char* name, Call call) {
    return vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(call)) == SQLITE_OK;
}

}  // namespace

SqliteOpenPin::SqliteOpenPin(const struct stat& pinned, int& handOver)
    : device_(static_cast<std::uint64_t>(pinned.st_dev)),
      inode_(static_cast<std::uint64_t>(pinned.st_ino)),
      handOver_(handOver) {
    // Once, before any connection of ours exists; nothing else in the process uses SQLite.
    static const bool installed = [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return false;
        systemOpen = systemCall<OpenCall>(vfs, "open");
        systemStat = systemCall<StatCall>(vfs, "stat");
        if (!systemOpen || !systemStat) return false;
        // Seeded now, the generator never opens its source of randomness under a pin.
        unsigned char seed = 0;
        sqlite3_randomness(1, &seed);
        return replace(vfs, "open", &SqliteOpenPin::open) && replace(vfs, "stat", &SqliteOpenPin::stat);
    }();
    if (!installed) throw Exception("SQLite's file layer does not let the files it opens be checked");
    current = this;
}

SqliteOpenPin::~SqliteOpenPin() { current = nullptr; }

bool SqliteOpenPin::holds(const struct stat& file) const noexcept {
    return static_cast<std::uint64_t>(file.st_dev) == device_ && static_cast<std::uint64_t>(file.st_ino) == inode_;
}

// Non-blocking until checked: another file swapped in may be a FIFO, which
// would hold the opening until someone wrote to it.
int SqliteOpenPin::open(const char* path, int flags, int mode) {
    SqliteOpenPin* const pin = current;
    if (!pin) return systemOpen(path, flags, mode);
    int fd = -1;
    if (pin->handOver_ >= 0 && (::fcntl(pin->handOver_, F_GETFL) & O_ACCMODE) == (flags & O_ACCMODE)) {
        fd = std::exchange(pin->handOver_, -1);
    } else {
        fd = systemOpen(path, flags | O_NONBLOCK | O_NOCTTY, mode);
        if (fd < 0) return fd;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && pin->holds(opened)) {
        const int status = ::fcntl(fd, F_GETFL);
        if ((flags & O_NONBLOCK) == 0 && (status & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    pin->refused_ = true;
    errno = ENOENT;
    return -1;
}

// SQLite looks for files by name: a journal or a write-ahead log beside the
// database, and a descriptor it kept open on the file a name names (one it
// could not close without dropping another connection's locks), which it
// would take instead of the one handed over. None is found meanwhile.
int SqliteOpenPin::stat(const char* path, struct stat* status) {
    if (!current) return systemStat(path, status);
    errno = ENOENT;
    return -1;
}

}  // namespace kvo::nodes
