// Cutting a received byte stream into lines.
#pragma once

#include <string>
#include <string_view>

namespace vexa::load {

// Holds the bytes after the last line feed until the chunk that ends their
// line arrives. One connection's reader; not thread-safe.
class LineSplitter {
public:
    // Calls onLine(std::string_view) for each complete line, line feed
    // included, in order; returns false as soon as onLine does (the rest of
    // the chunk is dropped). Throws only what onLine or allocation throws.
    template <class OnLine>
    bool feed(std::string_view chunk, OnLine&& onLine) {
        std::size_t start = 0;
        if (!pending.empty()) {
            const std::size_t end = chunk.find('\n');
            if (end == std::string_view::npos) {
                pending.append(chunk);
                return true;
            }
            pending.append(chunk.substr(0, end + 1));
            const bool more = onLine(std::string_view(pending));
            pending.clear();
            if (!more) return false;
            start = end + 1;
        }
        // Lines wholly inside the chunk are handed out without a copy.
        for (std::size_t end; (end = chunk.find('\n', start)) != std::string_view::npos; start = end + 1) {
            if (!onLine(chunk.substr(start, end + 1 - start))) return false;
        }
        pending.append(chunk.substr(start));
        return true;
    }

private:
    std::string pending;
};

}  // namespace vexa::load
