// A test video whose frames lie at whole seconds far from zero.
#pragma once

#include <cstdint>
#include <string>

// Writes an MP4 of `frames` grey 64 x 48 frames whose video time base is 1 s
// and whose frame i is shown at `firstSecond` + i seconds (an empty edit
// moves the first frame there), and beside it annotations of 25 frames at 25
// fps with one person (track 1, box [8, 8, 16, 16]) on frame 0, the frame
// that every whole second falls on. Throws std::runtime_error on failure.
void writeVideoAtSeconds(const std::string& path, std::int64_t firstSecond, int frames);
