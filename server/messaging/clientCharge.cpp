// The name a client's log lines are charged to in the log layer's budget.
#include "server/messaging/clientCharge.h"

#include "kvo/log/charge.hpp"
#include "server/messaging/UVClientHandler.h"

std::string chargeForPeer(const std::string& peerAddress) {
    return "peer " + (peerAddress.empty() ? std::string("unknown") : peerAddress);
}

std::string chargeForKey(const std::string& clientKey, const std::string& peerAddress) {
    return "key " + keyForLog(clientKey) + std::string(kvo::log::kChargeHostJoin) + chargeForPeer(peerAddress);
}

std::string chargeForConnection(const std::string& clientKey, const std::string& peerAddress) {
    return clientKey.empty() ? chargeForPeer(peerAddress) : chargeForKey(clientKey, peerAddress);
}
