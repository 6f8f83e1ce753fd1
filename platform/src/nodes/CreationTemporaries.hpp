// The temporary files a creation of a face database makes beside it, and the removal of those a killed one left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvo::nodes {

// The path of a creation's temporary file for the database at `path`:
// `path`, ".new-" and `number` as eight lower-case hex digits.
std::string creationTemporaryName(const std::string& path, std::uint32_t number);

// Whether `name`, a file name in a face database's folder, is one of the
// temporary files a creation of the database named `database` (its file
// name, no folder) makes: `database`, ".new-" and eight lower-case hex
// digits, or that name's SQLite journal (with "-journal" after it).
bool isCreationTemporary(std::string_view database, std::string_view name);

// Held over one creation of the database at `path`, on the creating
// thread: a shared lock on its folder, so that no other creation takes this
// one's temporary files for a killed one's. On taking it, when no creation
// in the folder holds it (none is live), the creation temporaries of that
// database that are regular files are removed first (a creation killed
// mid-way leaves them). A folder that cannot be read or locked gets no lock
// and loses nothing. Throws kvo::Exception when another program keeps the
// folder locked for as long as a busy database is waited for. Not copyable.
class CreationLock {
public:
    explicit CreationLock(const std::string& path);
    ~CreationLock();

    CreationLock(const CreationLock&) = delete;
    CreationLock& operator=(const CreationLock&) = delete;

private:
    void removeStale(const std::string& folder, const std::string& database) const;

    const std::string path_;
    int folder_ = -1;
};

}  // namespace kvo::nodes
