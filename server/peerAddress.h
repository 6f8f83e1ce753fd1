// The text of a connection's peer address, which names a keyless client in the log.
#pragma once

#include <string>

#include <sys/socket.h>

// The address alone, without the port ("10.0.0.7", "2001:db8::1"); an
// IPv4 address mapped into IPv6 as its IPv4 text, so one host is one name
// on either kind of listener. Empty for another family. Pure; any thread.
std::string peerAddressText(const sockaddr_storage& address);
