// The text of a connection's peer address, which names a keyless client in the log.
#include "server/peerAddress.h"

#include <uv.h>

#include <cstring>

#include <netinet/in.h>

std::string peerAddressText(const sockaddr_storage& address) {
    sockaddr_storage plain = address;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (address.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(plain);
        v4 = sockaddr_in{};
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, sizeof v4.sin_addr);
    }
    char text[64] = {};
    if (uv_ip_name(reinterpret_cast<const sockaddr*>(&plain), text, sizeof text) != 0) return "";
    return text;
}
