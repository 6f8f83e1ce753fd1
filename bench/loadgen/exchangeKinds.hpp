// The conversation of each kind, made through the table in Exchange.cpp.
#pragma once

#include <memory>

#include "bench/loadgen/Exchange.hpp"

namespace vexa::load {

// The server's ping: "connect" for a client key, then pings with fresh ids,
// each answered by "starting" then "complete" carrying its id.
std::unique_ptr<Exchange> makePingExchange();
// The same request lines to the line anchor; each answered by two JSON lines.
std::unique_ptr<Exchange> makeAnchorExchange();
// An inline PING answered by +PONG.
std::unique_ptr<Exchange> makeRedisExchange();

}  // namespace vexa::load
