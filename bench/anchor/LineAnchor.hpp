// The line anchor: a libuv TCP server that answers every line with two short lines.
#pragma once

#include <uv.h>

#include <string>

namespace vexa::anchor {

// Loop thread, before uv_run. Listens on host:port (port 0: a free port the
// system picks) and answers on `loop` until the loop stops; returns the bound
// port. Throws std::runtime_error naming the step that failed.
int listenForLines(uv_loop_t* loop, const std::string& host, int port);

}  // namespace vexa::anchor
