// The queued log destination: batching, back-pressure and the writer thread.
#include "log/QueuedSink.hpp"

#include <utility>

namespace kvo::log::internal {

namespace {
// Lines that are not urgent reach their files within this time.
constexpr auto kWriteInterval = std::chrono::milliseconds(50);
}  // namespace

QueuedSink::QueuedSink(std::vector<spdlog::sink_ptr> sinks_, std::size_t capacity_)
    : sinks(std::move(sinks_)), capacity(capacity_ > 0 ? capacity_ : 1) {
    queued.reserve(capacity);
    writer = std::thread(&QueuedSink::writeLoop, this);
}

QueuedSink::~QueuedSink() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wakeWriter.notify_one();
    writer.join();
}

void QueuedSink::log(const spdlog::details::log_msg& message) {
    // Copied before the lock: threads logging side by side share only the push.
    spdlog::details::log_msg_buffer copy(message);
    std::unique_lock lock(mutex);
    if (queued.size() >= capacity) {
        wakeWriter.notify_one();
        roomAgain.wait(lock, [this] { return queued.size() < capacity || stopping; });
    }
    queued.push_back(std::move(copy));
    const bool wasUrgent = urgent;
    urgent = urgent || message.level >= spdlog::level::warn;
    if ((urgent && !wasUrgent) || queued.size() == capacity / 2) wakeWriter.notify_one();
}

void QueuedSink::flush() {}

void QueuedSink::set_pattern(const std::string& pattern) {
    for (const auto& sink : sinks) sink->set_pattern(pattern);
}

void QueuedSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    for (const auto& sink : sinks) sink->set_formatter(formatter->clone());
}

// No exception leaves this thread: a failing sink loses its batch, never the process.
void QueuedSink::writeLoop() {
    std::vector<spdlog::details::log_msg_buffer> batch;
    batch.reserve(capacity);
    std::unique_lock lock(mutex);
    for (;;) {
        wakeWriter.wait_for(lock, kWriteInterval,
                            [this] { return stopping || urgent || queued.size() >= capacity / 2; });
        const bool last = stopping && queued.empty();
        batch.swap(queued);
        urgent = false;
        lock.unlock();
        roomAgain.notify_all();
        try {
            for (const auto& message : batch) {
                for (const auto& sink : sinks) {
                    if (sink->should_log(message.level)) sink->log(message);
                }
            }
            if (!batch.empty()) {
                for (const auto& sink : sinks) sink->flush();
            }
        } catch (...) {
        }
        batch.clear();
        if (last) return;
        lock.lock();
    }
}

}  // namespace kvo::log::internal
