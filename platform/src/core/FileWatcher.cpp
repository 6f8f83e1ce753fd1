// FileWatcher on inotify: close-after-write, moves, creations and deletions.
#include "kvo/apptools/FileWatcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/inotify.h>

#include "kvo/core/Exception.hpp"

namespace kvo {

namespace {

// The events watched on every directory. IN_ONLYDIR is added per watch, so watching a path that is
// not a directory fails in addWatch.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;

// The action of one event; 0 for an event that is not reported.
int actionOf(std::uint32_t mask) {
    // Checked in this order, so an event carrying several of these bits reports the first: a close
    // after writing wins over a move, and a move or deletion wins over a creation.
    if (mask & IN_CLOSE_WRITE) return FileAction::Modified;
    if (mask & IN_MOVED_TO) return FileAction::MovedIn;
    if (mask & (IN_MOVED_FROM | IN_DELETE)) return FileAction::Deleted;
    if (mask & IN_CREATE) return FileAction::Created;
    return 0;
}

}  // namespace

// Non-blocking, so update() drains the pending events and returns instead of waiting.
// Close-on-exec keeps the descriptor out of child processes.
FileWatcher::FileWatcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw Exception(std::string("FileWatcher: inotify is not available: ") + std::strerror(errno));
}

FileWatcher::~FileWatcher() { ::close(fd_); }

// The kernel returns the same descriptor for a directory that is already watched, so a second call
// for it replaces the first listener in watches_.
std::uint32_t FileWatcher::addWatch(const std::string& directory, FileWatchListener* listener) {
    const int wd = ::inotify_add_watch(fd_, directory.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) throw Exception("FileWatcher: cannot watch '" + directory + "': " + std::strerror(errno));
    watches_[wd] = Watch{directory, listener};
    return static_cast<std::uint32_t>(wd);
}

void FileWatcher::update() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Returns once the queue is empty; listeners hear of events only through calls to
        // update().
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) throw Exception(std::string("FileWatcher: cannot read events: ") + std::strerror(errno));
        // Copied out first: a listener may add watches while events are delivered.
        struct Event {
            int wd;
            std::string name;
            int action;
        };
        std::vector<Event> events;
        // Each record is a fixed header followed by len bytes of null-terminated, padded name, so
        // the next record starts len bytes past this header.
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const int action = actionOf(event->mask);
            // An event with no name concerns the watched directory itself and is dropped.
            if (action != 0 && event->len > 0) events.push_back({event->wd, event->name, action});
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        for (const Event& event : events) {
            const auto it = watches_.find(event.wd);
            if (it == watches_.end()) continue;
            it->second.listener->handleFileAction(static_cast<std::uint32_t>(event.wd), it->second.directory,
                                                  event.name, event.action);
        }
    }
}

}  // namespace kvo
