// The names a client's log lines are charged to: a key's prefix, or the peer's address.
#include <netdb.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "kvo/log/charge.hpp"
#include "server/messaging/UVClientHandler.h"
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
        // The key wins, only its prefix shows, and it names the host whose budget it shares.
        {"1a2b3c4d5e6f7a8b9c0d", "10.0.0.7", "key 1a2b3c4d of peer 10.0.0.7"},
        {"1a2b3c4d5e6f7a8b9c0d", "", "key 1a2b3c4d of peer unknown"},
        {"", "10.0.0.7", "peer 10.0.0.7"},
        {"", "2001:db8::1", "peer 2001:db8::1"},
        {"", "", "peer unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(chargeForConnection(c.key, c.peer), c.charge) << c.key << " " << c.peer;
    EXPECT_EQ(chargeForPeer("10.0.0.7"), "peer 10.0.0.7");
    EXPECT_EQ(kvo::log::chargeHost(chargeForKey("1a2b3c4d5e6f7a8b9c0d", "10.0.0.7")), chargeForPeer("10.0.0.7"));
}

// A key a client sent reaches the log cut on a character and escaped: no
// line break, reordering control or broken character gets through.
TEST(ClientCharge, AKeyShowsAtMostItsFirstEightBytesOnACharacterBoundaryEscaped) {
    const struct {
        std::string key;
        std::string shown;
    } cases[] = {
        {"1a2b3c4d5e6f7a8b9c0d", "1a2b3c4d"},
        {"short", "short"},
        {"abcdefg\xc3\xa9xyz", "abcdefg"},        // é would be cut in two
        {"abcdef\xc3\xa9xyz", "abcdef\xc3\xa9"},  // é fits whole
        {"ab\xc2\x85"
         "cdefghij",
         "ab\\u0085cdef"},  // NEL
        {"a\xe2\x80\xa8"
         "bcdefgh",
         "a\\u2028bcde"},  // line separator
        {"\xe2\x80\xae"
         "abcdefgh",
         "\\u202eabcde"},  // right-to-left override
        {"\xe2\x81\xa6"
         "abcdefgh",
         "\\u2066abcde"},  // left-to-right isolate
        {"ab\ncd\xff\xfe"
         "efgh",
         "ab\\ncd\\xff\\xfee"},  // a line feed, bytes that are not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(keyForLog(c.key), c.shown) << c.key;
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
