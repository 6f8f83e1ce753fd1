// The bounded queue behind each exposed stream.
#include "engine/ValueQueue.hpp"

namespace kvo::engine {

ValueQueue::Status ValueQueue::closedStatus() const {
    if (aborted_) return Status::Aborted;
    if (!failure_.empty()) return Status::Failed;
    return Status::Ended;
}

ValueQueue::Status ValueQueue::push(VariantPtr value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || finished_ || values_.size() < capacity_; });
    if (aborted_ || finished_) return closedStatus();
    values_.push_back(std::move(value));
    changed_.notify_all();
    return Status::Ok;
}

ValueQueue::Status ValueQueue::pop(VariantPtr& value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || finished_ || !values_.empty(); });
    if (aborted_) return Status::Aborted;
    if (values_.empty()) return closedStatus();
    value = std::move(values_.front());
    values_.pop_front();
    changed_.notify_all();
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
