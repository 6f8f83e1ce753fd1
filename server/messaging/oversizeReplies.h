// Replies whose text would pass kMaxClientTextBytes: what goes out instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/messaging/transportLimits.h"

// The "progress" messages sent in place of `message` (an outgoing envelope
// whose text, line feed included, is `textBytes` long and over the limit):
// first a "failed" progress of the same request id that says why, within the
// limit and valid under the deployed schema:
// - a "progress" other than "failed" (a final "complete", "outputwritten",
//   "running"): "result too large: 360 faces" (the count of the result's
//   largest list, else its size in bytes), its status named unless "complete";
// - a "failed" progress with a text: that text shortened, saying so;
// - "frame", "framebatch", "object": what was dropped ("frame too large to
//   send: 120 objects at timestamp 33333").
// A final "complete" is followed by the final "failed" progress a failed run
// ends with ("Pipeline Run FAILED"), so the request still ends as clients
// expect one to. Any thread; does not throw but for allocation failure.
std::vector<nlohmann::json> oversizeReplacements(const nlohmann::json& message, std::size_t textBytes);

// Request ids a "queryrequests" answer needs listed at most: more than one
// message holds, each taking at least 16 bytes ({"requestid":0} and a comma).
inline constexpr std::size_t kMostListedRequestIDs = kMaxClientTextBytes / 16 + 1;

// A "queryrequests" result {"clientkey", "requests"}, whose "requests" lists
// the newest of the `held` ids of a connection in registration order (at
// least kMostListedRequestIDs of them, or all), cut so that its "complete"
// progress for `requestID` fits one message: the newest ids that fit stay,
// in registration order, and "requestsomitted" counts the older ones left
// out, listed or not. Untouched when it lists all and fits. Any thread.
void fitRequestList(nlohmann::json& result, int32_t requestID, std::size_t held);
