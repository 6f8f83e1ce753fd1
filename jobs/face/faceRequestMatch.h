// Whether a face job serves a request: same pipeline type and the same text elements.
#pragma once

#include <initializer_list>

#include "server/messaging/RequestInfo.h"

// True when `given` has `mine`'s pipeline type and equal values of each text
// element named (compared exactly, in order). The first difference is logged
// at info as "<job>.MatchesRequestInfo: fail for <what>=<value>" (the given
// type, or the job's own element value); a match as "...: match". A cancel
// carries another pipeline type, so it never matches. Any thread.
bool faceRequestMatches(const RequestInfo& mine, const RequestInfo& given, const char* job,
                        std::initializer_list<const char*> elements);
