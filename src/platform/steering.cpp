#include "platform/steering.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace velomar::pcm::steering {

namespace {

// Kaiser-windowed sinc, one row of taps per phase (kPhases + 1 rows, so that a phase
// between two rows interpolates them), each row normalised to unity gain. Row 0 is the
// exact identity.
const std::vector<float>& steeringTable() {
    static const std::vector<float> table = [] {
        const auto bessel0 = [](double x) {
            double sum = 1, term = 1;
            for (int k = 1; k < 30; ++k) {
                term *= (x / (2 * k)) * (x / (2 * k));
                sum += term;
            }
            return sum;
        };
        constexpr double beta = 6;
        constexpr double half = double(Converter::kSteeringFrames);
        std::vector<float> t((kPhases + 1) * kTaps);
        for (std::size_t p = 0; p <= kPhases; ++p) {
            const double frac = double(p) / double(kPhases);
            double sum = 0;
            std::vector<double> row(kTaps);
            for (std::size_t j = 0; j < kTaps; ++j) {
                const double x = double(j) - (half - 1) - frac;  // tap's distance from the read position
                const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double r = x / half;
                const double window = std::abs(r) >= 1 ? 0.0 : bessel0(beta * std::sqrt(1 - r * r)) / bessel0(beta);
                row[j] = (p == 0 || p == kPhases) ? 0.0 : sinc * window;
                sum += row[j];
            }
            if (p == 0) row[kHistory - 1] = sum = 1;
            if (p == kPhases) row[kHistory] = sum = 1;
            for (std::size_t j = 0; j < kTaps; ++j) t[p * kTaps + j] = float(row[j] / sum);
        }
        return t;
    }();
    return table;
}

// The blend of the two table rows around the read position's phase is folded into the
// sum, so that each frame costs one pass over its taps and one reduction: summing the
// two rows apart and reducing both, lane by lane in scalar order, cost a steered source
// most of its extra CPU. Written once on vectors of the compiler's own, compiled for the
// baseline (4 lanes) and for AVX2 with FMA (8 lanes, about half the baseline's time).
using Lanes4 = float __attribute__((vector_size(16)));  // an SSE register
using Lanes8 = float __attribute__((vector_size(32)));  // an AVX register

template <typename Lanes>
[[gnu::always_inline]] inline std::uint64_t steerFrames(Run& r, const float* table) {
    // A register's worth of lanes, two sums side by side so that the multiply-adds'
    // chains stay short, and the lanes summed pairwise.
    constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(float);
    static_assert(kTaps % (2 * kWidth) == 0 && (kWidth == 4 || kWidth == 8));
    // Local copies: stores through out could otherwise alias the run's fields.
    std::size_t head = r.head;
    double frac = r.frac;
    const double step = r.step, due = r.due;
    const std::size_t start = r.start, end = r.end;
    const float* const fifo = r.fifo;
    float* const out = r.out;
    std::uint64_t n = 0;
    while (n < r.capacity && double(head - start) + frac < due && head < end) {
        const double scaled = frac * double(kPhases);
        const auto phase = std::min(std::size_t(int(scaled)), kPhases - 1);
        const float mix = float(scaled - double(phase));
        const float* a = table + phase * kTaps;
        const float* b = a + kTaps;
        const float* x = fifo + head - (kHistory - 1);
        Lanes even = {}, odd = {};
        for (std::size_t j = 0; j < kTaps; j += 2 * kWidth) {
            Lanes a0, a1, b0, b1, x0, x1;  // unaligned loads
            std::memcpy(&a0, a + j, sizeof a0), std::memcpy(&a1, a + j + kWidth, sizeof a1);
            std::memcpy(&b0, b + j, sizeof b0), std::memcpy(&b1, b + j + kWidth, sizeof b1);
            std::memcpy(&x0, x + j, sizeof x0), std::memcpy(&x1, x + j + kWidth, sizeof x1);
            even += (a0 + (b0 - a0) * mix) * x0;
            odd += (a1 + (b1 - a1) * mix) * x1;
        }
        const Lanes sum = even + odd;
        Lanes4 half;
        if constexpr (kWidth == 8) {
            half = __builtin_shufflevector(sum, sum, 0, 1, 2, 3) + __builtin_shufflevector(sum, sum, 4, 5, 6, 7);
        } else {
            half = sum;
        }
        const Lanes4 pairs = half + __builtin_shufflevector(half, half, 2, 3, 0, 1);
        out[n++] = pairs[0] + pairs[1];
        frac += step;
        while (frac >= 1) {  // the step is near 1: at most a frame or two
            frac -= 1;
            head += 1;
        }
    }
    r.head = head;
    r.frac = frac;
    return n;
}

std::uint64_t steerBaseline(Run& r) { return steerFrames<Lanes4>(r, steeringTable().data()); }

#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] std::uint64_t steerAvx2(Run& r) { return steerFrames<Lanes8>(r, steeringTable().data()); }
#endif

}  // namespace

std::uint64_t read(Run& run) {
    using Kernel = std::uint64_t (*)(Run&);
    static const Kernel kernel = [] {
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &steerAvx2;
#endif
        return &steerBaseline;
    }();
    return kernel(run);
}


}  // namespace velomar::pcm::steering
