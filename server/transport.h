#pragma once

#include <uv.h>

#include <cstddef>
#include <string>

#include "server/messaging/transportLimits.h"

// The libuv side of the server: one loop thread touches sockets; every other
// thread hands finished texts to write_client.

// Sets up the async wake-up handle on `loop`; libuv's result.
int transportInit(uv_loop_t* loop);
// Binds and listens on host:port; libuv's result of the first step that failed.
int transportBind(const std::string& host, int port, std::string& failedStep);

void on_new_connection(uv_stream_t* server, int status);
void alloc_buffer(uv_handle_t* handle, std::size_t suggestedSize, uv_buf_t* buffer);
void data_to_message_handler(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buffer);
// Any thread, client lock may be held. Copies the text; texts over
// kMaxClientTextBytes are dropped with an error line.
void write_client(void* handle, const char* text, std::size_t length);
void flush_pending_writes(uv_async_t* async);
void finish_write_client(uv_write_t* request, int status);
