// The name a client's log lines are charged to in the log layer's budget.
#include "server/messaging/clientCharge.h"

#include "server/messaging/UVClientHandler.h"

std::string chargeForKey(const std::string& clientKey) { return "key " + keyForLog(clientKey); }

std::string chargeForConnection(const std::string& clientKey, const std::string& peerAddress) {
    if (!clientKey.empty()) return chargeForKey(clientKey);
    return "peer " + (peerAddress.empty() ? std::string("unknown") : peerAddress);
}
