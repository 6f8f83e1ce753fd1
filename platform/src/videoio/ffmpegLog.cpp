// Routing the media libraries' own log lines to ours.
#include "videoio/ffmpegLog.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string>

#include "kvo/log/log.hpp"

namespace kvo::ffmpeg {

static const char* const kLogger = "root";

namespace {

void forward(void* context, int level, const char* format, va_list args) {
    // The libraries call this for recoverable trouble too; the reader reports real failures itself.
    const int ours = level <= AV_LOG_ERROR ? log::warning : log::detail;
    if (level > AV_LOG_WARNING || !log::enabled(ours)) return;
    // A damaged stream repeats its complaints every frame: budgeted as a
    // KVO_LOG site is, one per level, before the line is formatted.
    static log::Site* const errors = log::siteAt(__FILE__, __LINE__);
    static log::Site* const warnings = log::siteAt(__FILE__, __LINE__);
    log::Site& site = level <= AV_LOG_ERROR ? *errors : *warnings;
    if (!log::admit(site)) return;
    char line[1024];
    int printPrefix = 1;
    av_log_format_line2(context, level, format, args, line, sizeof line, &printPrefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    try {
        log::emit(site, kLogger, ours, "ffmpeg: " + text);
    } catch (...) {
    }
}

}  // namespace

void routeLibraryLogs() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward); });
}

}  // namespace kvo::ffmpeg
