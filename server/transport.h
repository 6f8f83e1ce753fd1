// The libuv transport: listening socket, connections, and the cross-thread write queue.
#pragma once

#include <uv.h>

#include <cstddef>
#include <string>

// The libuv side of the server: one loop thread touches sockets; every other
// thread hands finished texts to write_client.

// Loop thread, before uv_run. Sets up the async wake-up handle and the timers on `loop`;
// libuv's result (0 on success).
int transportInit(uv_loop_t* loop);
// Loop thread, after transportInit, the configuration and the open file
// limit are in place. Sets the connection cap (MaxConnections), binds and
// listens on host:port; 0, or the libuv error of the first step that failed,
// named in `failedStep` ("address", "bind" or "listen"; a port in use is
// "listen").
int transportBind(const std::string& host, int port, std::string& failedStep);
// Any thread, clientsMutex may be held (it is taken before writeQueueMutex).
// Copies the text; texts over kMaxClientTextBytes are dropped with an error
// line. Does not throw but for allocation failure.
void write_client(void* handle, const char* text, std::size_t length);
