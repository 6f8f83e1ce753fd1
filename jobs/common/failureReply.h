// How a job's shared helpers report a failure to the client.
#pragma once

#include <functional>
#include <string>

// Sends a job's "failed" progress with the given message; the job passes its
// reply door's sendFailed.
using FailureReply = std::function<void(const std::string& msg)>;
