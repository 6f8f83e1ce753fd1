// The name a client's log lines are charged to in the log layer's budget.
#pragma once

#include <string>

// "key " and the key's first 8 characters: keys are bearer secrets, and the
// name appears in the log's sums. Pure; any thread; throws only bad_alloc.
std::string chargeForKey(const std::string& clientKey);
// A connection's name: its key's when it holds one, whatever key its lines
// claim; else "peer " and its address, so that opening new connections does
// not buy a fresh budget ("peer unknown" when the address could not be
// read). Pure; any thread; throws only bad_alloc.
std::string chargeForConnection(const std::string& clientKey, const std::string& peerAddress);
