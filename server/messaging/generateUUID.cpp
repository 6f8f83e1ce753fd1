// Client keys from the kernel's random source.
#include "server/messaging/generateUUID.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

// boost's generator is not thread-safe. One per thread keeps generateUUID
// lock-free; each draws straight from the kernel (getrandom), so the copies
// share no state and hold no file descriptor.
std::string generateUUID() {
    thread_local boost::uuids::random_generator generator;
    boost::uuids::uuid uid = generator();

    uid.data[6] = static_cast<uint8_t>((uid.data[6] & 0x0F) | 0x40);  // version 4
    uid.data[8] = static_cast<uint8_t>((uid.data[8] & 0x3F) | 0x80);  // variant 10

    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * uid.size());
    for (const uint8_t byte : uid) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}
