// A log destination that hands lines to a writer thread through a bounded queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/sink.h>

namespace kvo::log::internal {

// Copies each line into a queue that one thread of its own writes to the
// wrapped sinks in batches, flushing each: a writing thread pays no system
// call and wakes nobody, except for a warning or an error (written at once) or
// a half-full queue. A full queue blocks the writing thread, so no line is
// ever dropped. Lines keep the time and thread of their writing.
class QueuedSink final : public spdlog::sinks::sink {
public:
    QueuedSink(std::vector<spdlog::sink_ptr> sinks, std::size_t capacity);
    // Writes what is queued, then stops the writer thread.
    ~QueuedSink() override;
    QueuedSink(const QueuedSink&) = delete;
    QueuedSink& operator=(const QueuedSink&) = delete;

    // Any thread. Blocks while the queue is full.
    void log(const spdlog::details::log_msg& message) override;
    // Any thread. Does nothing: every batch is flushed as it is written, at
    // most a write interval after its first line, and the logger's flush
    // after each line at the flush level must not cost a wake-up.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    void writeLoop();

    std::vector<spdlog::sink_ptr> sinks;
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wakeWriter;
    std::condition_variable roomAgain;
    std::vector<spdlog::details::log_msg_buffer> queued;
    bool urgent = false;  // a warning or an error is queued
    bool stopping = false;
    std::thread writer;
};

}  // namespace kvo::log::internal
