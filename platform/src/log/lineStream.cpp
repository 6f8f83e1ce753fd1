// The per-thread pool of formatting streams behind KVO_LOG.
#include <memory>
#include <vector>

#include "kvo/log/log.hpp"

namespace kvo::log {

namespace {

// Enough for lines formatted inside other lines' expressions; more are made
// and dropped as needed.
constexpr std::size_t kPooledStreams = 4;
// A stream that once held a huge line is not kept holding its memory.
constexpr std::size_t kKeptStreamBytes = 64 * 1024;

struct StreamPool {
    std::vector<std::unique_ptr<std::ostringstream>> free;
    ~StreamPool();
};

// Trivially destructible, so it can still be read while the thread's other
// objects are destroyed, which may log after the pool is gone.
thread_local bool poolGone = false;
thread_local StreamPool pool;

StreamPool::~StreamPool() { poolGone = true; }

void resetFormatting(std::ostringstream& stream) {
    stream.clear();
    stream.flags(std::ios_base::skipws | std::ios_base::dec);
    stream.precision(6);
    stream.width(0);
    stream.fill(' ');
}

}  // namespace

LineStream::LineStream() : stream_(nullptr), pooled_(!poolGone) {
    if (pooled_ && !pool.free.empty()) {
        stream_ = pool.free.back().release();
        pool.free.pop_back();
    } else {
        stream_ = new std::ostringstream;
    }
}

LineStream::~LineStream() {
    std::unique_ptr<std::ostringstream> stream(stream_);
    if (!pooled_ || poolGone || pool.free.size() >= kPooledStreams || stream->view().size() > kKeptStreamBytes) return;
    // Emptied in place: the buffer's capacity stays for the next line.
    stream->str(std::string());
    resetFormatting(*stream);
    pool.free.push_back(std::move(stream));
}

std::string_view LineStream::text() const { return stream_->view(); }

}  // namespace kvo::log
