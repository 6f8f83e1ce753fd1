// The temporary files a creation of a face database makes beside it, and the removal of those a killed one left.
#include "nodes/CreationTemporaries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <sys/file.h>
#include <sys/stat.h>

#include "kvo/core/Exception.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "nodes/FeatureDatabase.hpp"

namespace kvo::nodes {

namespace {

const char* const kLogger = "root";
constexpr std::string_view kInfix = ".new-";
constexpr std::size_t kDigits = 8;
constexpr std::string_view kJournal = "-journal";

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string creationTemporaryName(const std::string& path, std::uint32_t number) {
    char digits[kDigits + 1];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(number));
    return path + std::string(kInfix) + digits;
}

bool isCreationTemporary(std::string_view database, std::string_view name) {
    if (database.empty() || !name.starts_with(database)) return false;
    name.remove_prefix(database.size());
    if (!name.starts_with(kInfix)) return false;
    name.remove_prefix(kInfix.size());
    if (name.size() < kDigits || !std::all_of(name.begin(), name.begin() + kDigits, lowerHex)) return false;
    name.remove_prefix(kDigits);
    return name.empty() || name == kJournal;
}

// flock locks belong to the open folder, apart from the record locks SQLite
// takes on the database: closing the folder never drops those.
CreationLock::CreationLock(const std::string& path) : path_(path) {
    const std::filesystem::path database(path);
    const std::string folder = database.has_parent_path() ? database.parent_path().string() : ".";
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return;
    if (::flock(folder_, LOCK_EX | LOCK_NB) == 0) {
        removeStale(folder, database.filename().string());
        // Another creation may start its own files as soon as the exclusive lock is down.
        if (::flock(folder_, LOCK_SH | LOCK_NB) == 0) return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FeatureDatabase::kBusyTimeoutMs);
    while (::flock(folder_, LOCK_SH | LOCK_NB) != 0) {
        // A file system without such locks (no creation there gets one, so none removes another's files).
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(folder_);
            throw Exception("face database '" + path_ + "' cannot be created: its folder is kept locked");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

CreationLock::~CreationLock() {
    if (folder_ >= 0) ::close(folder_);
}

// Only by name: a temporary file linked to the database already (a creation
// killed between the two steps) keeps the database, and nothing is opened.
void CreationLock::removeStale(const std::string& folder, const std::string& database) const {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        struct stat status {};
        if (!isCreationTemporary(database, name) || ::lstat(entry->path().c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode) || ::unlink(entry->path().c_str()) != 0) {
            continue;
        }
        KVO_LOG_INFO(kLogger, "FeatureDatabase: removed '" << log::clientTextForLog(entry->path().string())
                                                           << "', left by a creation of '"
                                                           << log::clientTextForLog(path_) << "' that never ended");
    }
}

}  // namespace kvo::nodes
