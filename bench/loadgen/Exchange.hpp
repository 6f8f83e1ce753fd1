// One connection's conversation, for each kind of peer the load generator talks to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vexa::load {

enum class Verdict { More, Done, Error };

// What one connection sends and how it judges the lines that come back, one
// request in flight at a time. The first request sets the connection up and
// is not counted: the ping kind's "connect", a warm-up round trip for the
// others. One connection's thread only.
class Exchange {
public:
    virtual ~Exchange() = default;
    // The next request's bytes, valid until the next call; only once the
    // previous answer was Done. Throws std::overflow_error when the request
    // ids are used up.
    virtual const std::string& nextRequest() = 0;
    // Judges one line of the answer (line feed included): More while the
    // answer is not whole, Done when it is, Error with problem() saying why.
    // Does not throw but for allocation failure.
    virtual Verdict onLine(std::string_view line) = 0;
    // Why the last Error was given.
    const std::string& problem() const { return why; }

protected:
    Verdict refuse(std::string text) {
        why = std::move(text);
        return Verdict::Error;
    }

private:
    std::string why;
};

// A new conversation of the named kind, or nullptr for a name that is none.
// Any thread.
std::unique_ptr<Exchange> makeExchange(std::string_view kind);
// The kind names as the usage text lists them: "ping, anchor or redis".
std::string kindNames();

// A received line for a problem text: without its line end, cut to a
// readable length.
std::string quoteLine(std::string_view line);

}  // namespace vexa::load
