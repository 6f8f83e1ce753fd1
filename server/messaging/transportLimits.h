// Size limits the transport and the reply path share.
#pragma once

#include <cstddef>

// Largest text the transport sends to a client, final line feed included.
constexpr std::size_t kMaxClientTextBytes = 10240;
