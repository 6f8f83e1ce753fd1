// Boxes as the text of the "box" and "boxatbestframe" keys.
#include "jobs/common/boxText.h"

#include <cstddef>
#include <cstdio>

std::string boxToString(const kvo::Rect<float>& box) {
    const double values[] = {box.x, box.y, box.width, box.height};
    std::string text = "[";
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) text += ',';
        // "%f" of FLT_MAX needs 46 characters.
        char number[64];
        std::snprintf(number, sizeof number, "%f", values[i]);
        text += number;
    }
    text += ']';
    return text;
}
