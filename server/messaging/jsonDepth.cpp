// The nesting scan of JSON texts.
#include "server/messaging/jsonDepth.h"

bool nestsDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skipping the escaped character keeps \" from ending the string; a backslash at
                // the very end simply ends the loop.
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                // The scan returns at the first opener past the limit, e.g. with maxDepth 2, "[[["
                // is caught at its third bracket without reading the rest.
                if (++depth > maxDepth) return true;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return false;
}
