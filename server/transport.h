// The libuv transport: listening socket, connections, and the cross-thread write queue.
#pragma once

#include <uv.h>

#include <cstddef>
#include <string>

// The libuv side of the server: each connection's loop alone touches its
// socket; every other thread hands finished texts to write_client.

// Main thread, before uv_run. Makes `loop` the first connection loop, which
// also accepts: its wake-up handle and timers. libuv's result (0 on success).
int transportInit(uv_loop_t* loop);
// Main thread, after transportInit, once the configuration and the open file
// limit are in place. Sets the connection cap (MaxConnections), binds and
// listens on host:port, then starts the other connection loops
// (ConnectionThreads), which run for the life of the process. 0, or the
// libuv error of the first step that failed, named in `failedStep`
// ("address", "bind", "listen" or "loops"; a port in use is "listen").
int transportBind(const std::string& host, int port, std::string& failedStep);
// Any thread, clientsMutex may be held (it is taken before a loop's writeQueueMutex).
// Copies the text; texts over kMaxClientTextBytes are dropped with an error
// line (the hub never hands one over). A text that would take the
// connection's unwritten bytes past MaxPendingOutputBytes is dropped, and so
// is every later one: the connection's loop closes it, with one error line.
// Does not throw but for allocation failure.
void write_client(void* handle, const char* text, std::size_t length);
