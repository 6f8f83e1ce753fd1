/*
 * Keeps a per-thread client name that ChargeScope sets and restores on exit, so nested scopes
 * unwind in order; chargeHost returns the text after the last join marker.
 */
#include "kvo/log/charge.hpp"

#include <utility>

namespace kvo::log {

namespace {
thread_local std::string charge;
}

ChargeScope::ChargeScope(std::string client) : previous_(std::exchange(charge, std::move(client))) {}

ChargeScope::~ChargeScope() { charge = std::move(previous_); }

const std::string& currentCharge() noexcept { return charge; }

std::string_view chargeHost(std::string_view client) noexcept {
    const auto join = client.rfind(kChargeHostJoin);
    return join == std::string_view::npos ? client : client.substr(join + kChargeHostJoin.size());
}

}  // namespace kvo::log
