#include "kvo/log/charge.hpp"

#include <utility>

namespace kvo::log {

namespace {
thread_local std::string charge;
}

ChargeScope::ChargeScope(std::string client) : previous_(std::exchange(charge, std::move(client))) {}

ChargeScope::~ChargeScope() { charge = std::move(previous_); }

const std::string& currentCharge() noexcept { return charge; }

}  // namespace kvo::log
