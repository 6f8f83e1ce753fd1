// Loading node libraries once per process, under one loader lock.
#include "kvo/engine/NodeLibraries.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "kvo/core/Exception.hpp"
#include "kvo/log/log.hpp"

namespace kvo {

static const char* const kLogger = "root";

void loadNodeLibraries(const std::string& folder) {
    namespace fs = std::filesystem;
    // Serialises loading, so each library is opened once. Libraries register
    // while they load, so the registry's lock is taken inside this one.
    static std::mutex loadMutex;
    static std::set<fs::path> tried;

    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        KVO_LOG_DETAIL(kLogger, "loadNodeLibraries: no folder " << folder);
        return;
    }
    std::vector<fs::path> libraries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".so" && entry.is_regular_file(ec)) {
            libraries.push_back(fs::weakly_canonical(entry.path(), ec));
        }
    }
    if (ec) throw Exception("cannot list node library folder '" + folder + "': " + ec.message());
    std::sort(libraries.begin(), libraries.end());

    std::lock_guard lock(loadMutex);
    for (const fs::path& library : libraries) {
        // A file that failed is tried once too: its warning is not repeated for every pipeline built.
        if (!tried.insert(library).second) continue;
        // Never closed: node objects and registered factories point into it.
        if (::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
            const char* why = ::dlerror();
            KVO_LOG_WARNING(kLogger,
                            "loadNodeLibraries: skipped " << library.string() << ": " << (why ? why : "unknown error"));
            continue;
        }
        KVO_LOG_INFO(kLogger, "loadNodeLibraries: loaded " << library.string());
    }
}

}  // namespace kvo
