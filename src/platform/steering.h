#pragma once
// The steering interpolator: reads a converter's 16 kHz stream at a pace near 1, for a
// source whose clock is off, through a Kaiser-windowed sinc of kTaps taps whose phase is
// interpolated between kPhases table rows. At phase 0 it is the identity, so switching
// it on mid-stream leaves no seam.

#include <cstddef>
#include <cstdint>

#include "platform/pcm.h"

namespace velomar::pcm::steering {

constexpr std::size_t kHistory = Converter::kSteeringFrames;  // frames kept before the read position
constexpr std::size_t kTaps = 2 * Converter::kSteeringFrames;  // taps -15 ... +16 around it
constexpr std::size_t kPhases = 256;

// One call's worth of steered frames: reads the stream in fifo from head (its fraction
// frac beyond) by step per frame, while the read position stays before due and head
// before end (each read position needs kHistory frames before it and kHistory - 1 after),
// writing at most capacity frames to out.
struct Run {
    const float* fifo;
    std::size_t start;
    std::size_t head;
    std::size_t end;
    double frac;
    double step;
    double due;  // counted from start
    float* out;
    std::uint64_t capacity;
};

// Returns the frames written; head and frac are left where the next call reads.
std::uint64_t read(Run& run);

}  // namespace velomar::pcm::steering
