// Watching folders for finished file changes (inotify), delivered when asked.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kvo {

// What happened to a file in a watched folder. Only finished changes are
// reported: a file written in place counts when its writer closes it, not at
// every write, so a half-written file is never announced.
namespace FileAction {
// A file open for writing was closed.
constexpr int Modified = 1;
// A file was deleted or moved out of the folder.
constexpr int Deleted = 2;
// A file was created (it may still be empty; Modified or MovedIn follows).
constexpr int Created = 3;
// A file was moved into the folder or renamed inside it: a save by rename.
constexpr int MovedIn = 4;
}  // namespace FileAction

// Receives the events of FileWatcher::update, on the thread calling update.
class FileWatchListener {
public:
    virtual ~FileWatchListener() = default;
    // `directory` is the folder as given to addWatch, `fileName` the name of
    // the file inside it, `action` one of FileAction. Exceptions it throws
    // propagate out of update.
    virtual void handleFileAction(std::uint32_t watchId, const std::string& directory, const std::string& fileName,
                                  int action) = 0;
};

// Folder watches on one inotify descriptor. Not thread-safe: one thread
// adds watches and calls update.
class FileWatcher {
public:
    // Throws kvo::Exception when inotify is not available.
    FileWatcher();
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches `directory` (not its sub-folders) and reports to `listener`,
    // which must outlive the watcher. Returns the watch id; throws
    // kvo::Exception naming the folder when it cannot be watched.
    std::uint32_t addWatch(const std::string& directory, FileWatchListener* listener);
    // Delivers every event that is pending now, in order, then returns; never
    // blocks. Throws what a listener throws, and kvo::Exception when reading
    // the events fails.
    void update();

private:
    struct Watch {
        std::string directory;
        FileWatchListener* listener;
    };
    int fd_ = -1;
    std::map<int, Watch> watches_;
};

}  // namespace kvo
