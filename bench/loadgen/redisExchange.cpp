// The Redis conversation: an inline PING answered by +PONG.
#include "bench/loadgen/exchangeKinds.hpp"

namespace vexa::load {

namespace {

class RedisExchange : public Exchange {
public:
    const std::string& nextRequest() override { return request; }

    Verdict onLine(std::string_view line) override {
        if (line == "+PONG\r\n") return Verdict::Done;
        return refuse("expected +PONG, got " + quoteLine(line));
    }

private:
    const std::string request = "PING\r\n";
};

}  // namespace

std::unique_ptr<Exchange> makeRedisExchange() { return std::make_unique<RedisExchange>(); }

}  // namespace vexa::load
