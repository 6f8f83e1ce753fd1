// The bounded queue behind each exposed stream.
#include "engine/ValueQueue.hpp"

namespace kvo::engine {

ValueQueue::Status ValueQueue::closedStatus() const {
    if (aborted_) return Status::Aborted;
    if (!failure_.empty()) return Status::Failed;
    return Status::Ended;
}

// Both sides wake the other only when it may be waiting (the reader on an
// empty queue, the writer on a full one, wait() on a drained one), and after
// letting go of the lock, which the woken thread wants at once. Stream values
// pass many times a frame, so a wake-up each time would cost more than the
// work of a whole pass.
ValueQueue::Status ValueQueue::push(VariantPtr value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || finished_ || values_.size() < capacity_; });
    if (aborted_ || finished_) return closedStatus();
    values_.push_back(std::move(value));
    const bool wasEmpty = values_.size() == 1;
    lock.unlock();
    if (wasEmpty) changed_.notify_all();
    return Status::Ok;
}

ValueQueue::Status ValueQueue::pop(VariantPtr& value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || finished_ || !values_.empty(); });
    if (aborted_) return Status::Aborted;
    if (values_.empty()) return closedStatus();
    const bool wasFull = values_.size() >= capacity_;
    value = std::move(values_.front());
    values_.pop_front();
    const bool drained = finished_ && values_.empty();
    lock.unlock();
    if (wasFull || drained) changed_.notify_all();
    return Status::Ok;
}

void ValueQueue::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

void ValueQueue::fail(const std::string& failure) {
    std::lock_guard lock(mutex_);
    failure_ = failure.empty() ? "pipeline failed" : failure;
    finished_ = true;
    changed_.notify_all();
}

void ValueQueue::abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    values_.clear();
    changed_.notify_all();
}

void ValueQueue::waitDrained() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || !failure_.empty() || (finished_ && values_.empty()); });
}

std::string ValueQueue::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace kvo::engine
