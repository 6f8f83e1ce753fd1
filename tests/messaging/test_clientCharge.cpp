// The names a client's log lines are charged to: a key's prefix, or the peer's address.
#include <netdb.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "server/messaging/clientCharge.h"
#include "server/peerAddress.h"

namespace {

// A numeric host and port as the kernel would give them.
sockaddr_storage numericAddress(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    sockaddr_storage storage{};
    EXPECT_EQ(getaddrinfo(host, port, &hints, &found), 0) << host;
    if (!found) return storage;
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return storage;
}

}  // namespace

TEST(ClientCharge, AKeyedConnectionIsItsKeyAndAKeylessOneItsPeer) {
    const struct {
        std::string key;
        std::string peer;
        std::string charge;
    } cases[] = {
        {"1a2b3c4d5e6f7a8b9c0d", "10.0.0.7", "key 1a2b3c4d"},  // the key wins, and only its prefix shows
        {"1a2b3c4d5e6f7a8b9c0d", "", "key 1a2b3c4d"},
        {"", "10.0.0.7", "peer 10.0.0.7"},
        {"", "2001:db8::1", "peer 2001:db8::1"},
        {"", "", "peer unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(chargeForConnection(c.key, c.peer), c.charge) << c.key << " " << c.peer;
    EXPECT_EQ(chargeForKey("1a2b3c4d5e6f7a8b9c0d"), "key 1a2b3c4d");
}

// The port differs per connection; the name must not, or a new connection buys a fresh budget.
TEST(ClientCharge, APeerIsNamedByItsAddressWithoutThePort) {
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    const struct {
        const char* name;
        sockaddr_storage address;
        std::string text;
    } cases[] = {
        {"IPv4", numericAddress("10.0.0.7", "40001"), "10.0.0.7"},
        {"IPv4, another port", numericAddress("10.0.0.7", "40002"), "10.0.0.7"},
        {"IPv6", numericAddress("2001:db8::1", "40001"), "2001:db8::1"},
        {"IPv4 mapped into IPv6", numericAddress("::ffff:10.0.0.7", "40003"), "10.0.0.7"},
        {"another family", local, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(peerAddressText(c.address), c.text) << c.name;
}
