// Levelled, named loggers and their configuration.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace kvo::log {

// Lower is more detailed; a line is emitted when its level >= the current level.
enum Level : int { detail = 1, info = 2, warning = 3, error = 4 };

// Maps a level name ("detail", "debug", "trace", "info", "warning", "warn",
// "error", "err", "critical"; case-insensitive) onto `level`. Unknown names
// leave `level` untouched and return false.
bool toLevel(const std::string& name, int& level);

void setLevel(int level);
int getLevel();
inline bool enabled(int level) { return level >= getLevel(); }

// Drops every configured destination; lines go to standard error again.
void reset();

// Writes the sums of every call site still counting lines, then every line
// still queued for an asynchronous destination, and makes the destinations
// synchronous from then on. Any thread; for a process about to end without
// running exit handlers (which drain by themselves).
void drain();

// Applies a YAML logging document: async (lines are written by a thread of
// their own through a bounded queue; a full queue blocks the writer, so no
// line is lost), flush, sinks (type file or stderr, path, limits size/count,
// level), levels (level name -> logger-name patterns).
// Unknown level names mean info. Throws kvo::Exception on a document it
// cannot apply (bad YAML, unknown sink type, a file that cannot be opened).
void configure(std::istream& yaml);

// Emits one line under `logger`. Control characters in `text` are escaped so
// outside input cannot forge log lines, and a text beyond kMaxTextBytes is
// cut (escapeControl), so one huge message cannot push the log out of rotation.
// No budget: for a tool's own output; what a server logs goes through KVO_LOG.
void emit(const std::string& logger, int level, std::string_view text);

// One KVO_LOG call site: one per file and line, made on first use and never
// destroyed, so a site in an unloaded plug-in or a thread logging during exit
// never reaches a destroyed one.
class Site;

// The site at `file` and `line`. A site that writes a known list at once
// names in `burstLines` how many of its lines go whole before its budget
// counts (the limit it was first made with counts); 0 is the default budget.
// Any thread; throws only on allocation failure.
Site* siteAt(const char* file, int line, int burstLines = 0);

// True when the site's next line is to be formatted and written; false when
// it was counted instead. A line written for a client (currentCharge, see
// kvo/log/charge.hpp) is charged to that client's budget, one of the
// process's own to the site's; every line to one ceiling over the process
// (kvo/log/budgetTable.hpp). Now and then writes the sums that are due
// (flushSuppressed). Any thread; does not throw.
bool admit(Site& site);

// emit, for a line `admit` let through: its bytes are charged as admit
// said, and a site of the process's own remembers the start of the text, the
// logger and the level for its sums. Any thread.
void emit(Site& site, const std::string& logger, int level, std::string_view text);

// Writes the sums that are due (a few seconds after their first held-back
// line): "<start of the site's last line>  ... and N more like this in the
// last S s" for a site of the process's own, "log budget: client <name>: N
// more at <file:line>, ..." for a client, and "log ceiling: N more from
// client <name>, ..." for the ceiling. Call it about once a second so a
// budget that went quiet is summed up too. Any thread; does not throw.
void flushSuppressed();

// Writes every sum held, due or not, and gives every budget a fresh start,
// as a new process would have. For tests that check their lines case by case
// in one process. Any thread; does not throw.
void resetSiteBudgets();

// The start of `text` of at most `maxBytes`, never ending inside a UTF-8
// character. Any thread; does not throw.
std::string_view textStart(std::string_view text, std::size_t maxBytes);

// The most bytes of a site's last text that its sums repeat.
inline constexpr std::size_t kSumStartBytes = 96;

// A rewrite of a text before it is escaped and emitted, e.g. to mask secrets:
// the text to log instead, or nothing when the text stands as it is.
using TextFilter = std::function<std::optional<std::string>(std::string_view text)>;

// Applies `filter` to every text from now on; an empty function removes it.
void setTextFilter(TextFilter filter);

// The most bytes one log line takes in the file, time stamp, level, thread
// and end included: a line of a megabyte costs 1 KiB of log, and a reply or a
// request is logged as its start, not whole.
inline constexpr std::size_t kMaxLineBytes = 1024;

// What the file adds to a line's text besides its logger's name: "[date
// time.ms] [", "] [warning] [<thread id>] " and the line feed, at most.
inline constexpr std::size_t kLineFramingBytes = 50;

// The most bytes of text a line under a logger of `loggerBytes` keeps.
constexpr std::size_t maxTextBytes(std::size_t loggerBytes) {
    return kMaxLineBytes - kLineFramingBytes - std::min<std::size_t>(loggerBytes, kMaxLineBytes / 2);
}

// The most bytes of text of a line under the logger "root".
inline constexpr std::size_t kMaxTextBytes = maxTextBytes(4);

// Escaped form used by emit, exposed for tests. A text whose escaped form
// exceeds `maxBytes` keeps as much of its start as fits, never ending inside
// an escape or a UTF-8 character, followed by " ... [<n> bytes cut]" where n
// counts the bytes of `text` left out; the whole stays within `maxBytes`.
// Does not throw but for allocation failure.
std::string escapeControl(std::string_view text, std::size_t maxBytes = kMaxTextBytes);

// One log line's formatting stream, taken from a small pool of the calling
// thread: setting up a std::ostringstream (its locale) costs more than most
// lines' formatting. A line formatted inside another line's expression gets a
// stream of its own. Each stream starts with default formatting. Any thread.
class LineStream {
public:
    LineStream();
    ~LineStream();
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    std::ostream& stream() { return *stream_; }
    // What was written; valid until the stream is written to or destroyed.
    std::string_view text() const;

private:
    std::ostringstream* stream_;
    bool pooled_;
};

}  // namespace kvo::log

// Checks the level and the site's budget first, so a line held back is
// counted without being formatted; then formats with operator<< and emits.
// KVO_LOG for a site that writes a known number of lines at once (a list
// logged item by item): its first `burst` lines are written in full.
#define KVO_LOG_BURST(logger, level, burst, expr)                                                      \
    do {                                                                                               \
        if (::kvo::log::enabled(level)) {                                                              \
            static ::kvo::log::Site* const kvoSite_ = ::kvo::log::siteAt(__FILE__, __LINE__, (burst)); \
            if (::kvo::log::admit(*kvoSite_)) {                                                        \
                ::kvo::log::LineStream kvoLogLine_;                                                    \
                kvoLogLine_.stream() << expr;                                                          \
                ::kvo::log::emit(*kvoSite_, (logger), (level), kvoLogLine_.text());                    \
            }                                                                                          \
        }                                                                                              \
    } while (0)

#define KVO_LOG(logger, level, expr) KVO_LOG_BURST(logger, level, 0, expr)

#define KVO_LOG_DETAIL(logger, expr) KVO_LOG(logger, ::kvo::log::detail, expr)
#define KVO_LOG_INFO(logger, expr) KVO_LOG(logger, ::kvo::log::info, expr)
#define KVO_LOG_WARNING(logger, expr) KVO_LOG(logger, ::kvo::log::warning, expr)
#define KVO_LOG_ERROR(logger, expr) KVO_LOG(logger, ::kvo::log::error, expr)
