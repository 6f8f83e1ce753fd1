// Keeping start-up lines for the log file, escaped and cut as the log writes them.
#include "server/startupLines.h"

namespace {

// Room for " ... [<count> bytes cut]" after a cut text, so that the kept text
// stays within one log line and is written again as it is.
constexpr std::size_t kCutMarkBytes = 40;

}  // namespace

std::string_view StartupLines::keep(int level, std::string_view text) {
    if (lines_.size() >= kMostLines) {
        ++notKept_;
        return text;
    }
    std::string escaped = kvo::log::escapeControl(text);
    if (escaped.size() > kvo::log::kMaxTextBytes) {
        escaped = kvo::log::escapeControl(text, kvo::log::kMaxTextBytes - kCutMarkBytes);
    }
    lines_.push_back({level, std::move(escaped)});
    return text;
}
