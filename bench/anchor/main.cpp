// vexaLineAnchor: the benchmark's anchor, a bare libuv line server on one loop thread.
#include <uv.h>

#include <csignal>
#include <iostream>
#include <stdexcept>

#include <docopt/docopt.h>

#include "bench/anchor/LineAnchor.hpp"
#include "kvo/core/Exception.hpp"
#include "kvo/engine/ValueText.hpp"

namespace {

// Docopt reads this text as its grammar, so the bracketed defaults are what args.at returns for an
// absent option: with no --port given, portOption receives "0".
const char* const kUsage = R"(Answers every line it receives with two short lines, as fast as libuv allows.

Usage:
  vexaLineAnchor [--host=<address>] [--port=<port>]
  vexaLineAnchor (-h | --help)

Once listening it prints "vexaLineAnchor: listening on <address>:<port>" and
serves until SIGINT or SIGTERM.

Options:
  --host=<address>  IPv4 or IPv6 address to listen on [default: 127.0.0.1].
  --port=<port>     Port to listen on; 0 lets the system pick a free one [default: 0].
  -h --help         Show this text.
)";

// A parse failure is rethrown as std::invalid_argument prefixed with "--port: ", and numbers
// outside 0..65535 are refused the same way, so main's handler prints one line and returns 1.
int portOption(const std::string& text) {
    int port = -1;
    try {
        port = kvo::valueText::parseInt(text);
    } catch (const kvo::Exception& e) {
        throw std::invalid_argument(std::string("--port: ") + e.what());
    }
    if (port < 0 || port > 65535) throw std::invalid_argument("--port: '" + text + "' is not in 0..65535");
    return port;
}

// uv_stop makes uv_run return after its current iteration; main then returns 0 without closing the
// listener or any connection.
void stopLoop(uv_signal_t* signal, int) { uv_stop(signal->loop); }

}  // namespace

int main(int argc, char** argv) {
    // This call sits outside the try block, so docopt's own handling of -h and of malformed
    // arguments does not reach main's catch.
    const auto args = docopt::docopt(kUsage, {argv + 1, argv + argc}, true);
    try {
        const std::string host = args.at("--host").asString();
        const int wanted = portOption(args.at("--port").asString());
        // A peer that resets must fail one write, not end the anchor.
        std::signal(SIGPIPE, SIG_IGN);
        uv_loop_t* loop = uv_default_loop();
        // Must run before uv_run. The port returned is the one actually bound, so with --port 0
        // the line printed below shows the port the system picked.
        const int port = vexa::anchor::listenForLines(loop, host, wanted);
        uv_signal_t interrupt{};
        uv_signal_t terminate{};
        uv_signal_init(loop, &interrupt);
        uv_signal_init(loop, &terminate);
        uv_signal_start(&interrupt, stopLoop, SIGINT);
        uv_signal_start(&terminate, stopLoop, SIGTERM);
        // std::endl flushes, so a script reading standard output sees the listening line as soon
        // as the server accepts.
        std::cout << "vexaLineAnchor: listening on " << host << ":" << port << std::endl;
        uv_run(loop, UV_RUN_DEFAULT);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vexaLineAnchor: " << e.what() << "\n";
        return 1;
    }
}
