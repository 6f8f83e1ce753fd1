// The bounded queue behind each exposed stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "kvo/engine/Variant.hpp"

namespace kvo::engine {

// A bounded FIFO of stream values between one writer and one reader, with
// the three ways a stream ends. Its mutex is a leaf lock.
class ValueQueue {
public:
    enum class Status {
        Ok,
        Ended,    // the writer finished and everything was read
        Aborted,  // stopped: values still queued are dropped
        Failed,   // the pipeline failed: see failure()
    };

    explicit ValueQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits while the queue is full. Anything but Ok means the value was not taken.
    Status push(VariantPtr value);
    // Waits for a value; after finish() or fail() the queued values come first.
    Status pop(VariantPtr& value);

    // The writer is done: the reader drains the queue, then sees Ended.
    void finish();
    // The writer failed: the reader drains the queue, then sees Failed.
    void fail(const std::string& failure);
    // Stop: waiting and later calls return Aborted at once, on both sides.
    void abort();

    // Waits until the writer has finished and the reader has taken every
    // value, or the queue was aborted or failed.
    void waitDrained();

    std::string failure() const;

private:
    Status closedStatus() const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<VariantPtr> values_;
    const std::size_t capacity_;
    bool finished_ = false;
    bool aborted_ = false;
    std::string failure_;
};

}  // namespace kvo::engine
