#pragma once
// Follows one source's clock against the host clock: a delay-locked loop that turns the
// host times its blocks carry into a steering ratio for the source's converter, so that
// the source's cursor stays on its host position instead of drifting until a resync.
//
// Observations are the residual of the source's host position against its cursor, in
// timeline samples. An alpha-beta tracker estimates the residual's offset and the
// source's rate, modelling the steering it applied itself; the tracker's window grows
// from the (re)start up to kWindowSeconds, so it locks fast and then averages stamp
// jitter away. The ratio removes the rate error and pulls the offset back to its anchor
// over kPullSeconds (bending the ratio by no more than kMaxPull), and moves towards its
// target smoothly, so neither stamp jitter nor the loop's corrections modulate the pitch.
//
// A source is left exactly as it is (ratio 1, its unsteered conversion) until its stamps
// give clear evidence of a rate error. Two things look like drift and are not. Stamps
// that settle by several ms over some seconds and then hold: on PulseAudio a monitor's
// stamps move by 3 to 8 ms over 5 to 10 s when a playback starts (measured: 4.4 to 5 ms
// over 8 to 9 s, once with a bump on the way), and steering on that moved the system
// audio by 4 to 9 ms. And stamps that creep: the same monitor's stamps then crept by 3 ms
// over 90 s (35 ppm) while its audio kept to the host clock. So a window's line must have
// moved the source by kEngageDrift (10 ms), more than any ramp or a minute's creep, and
// the line must be straight: the residuals, gathered in bins of kBinSeconds, are fitted
// over windows of kShortestWindow bins (9 s) up to kBins (600 s) ending now, and a window
// proves drift only when its slope stands far beyond the stamps' scatter and each of its
// three thirds on its own shows the same slope (a ramp, or a step, leaves one third
// flat). A slope beyond kMaxDrift is no clock either. So 1000 ppm engages after about
// 11 s, 300 ppm after 35 s, 50 ppm after 200 s, 20 ppm after 500 s, and less than about
// 17 ppm never. A constant offset (the first block's stamp off by a jitter's worth) is no
// drift: placement keeps the source contiguous from wherever its first block landed, and
// once engaged the loop steers towards that same offset (the window's line at the
// start), not away from it.

#include <array>
#include <cstdint>

#include "platform/pcm.h"

namespace velomar {

class ClockFollower {
public:
    static constexpr double kRate = pcm::kCanonicalRate;            // timeline samples per host second
    static constexpr double kWindowSeconds = 20;      // tracker's longest memory
    static constexpr double kPullSeconds = 10;        // residual offset removed over this time
    static constexpr double kSmoothSeconds = 1;       // ratio follows its target this slowly
    static constexpr double kWarmupSeconds = 1;       // first stamps after a (re)start, not fitted
    static constexpr double kBinSeconds = 0.5;        // residuals gathered per bin
    static constexpr int kShortestWindow = 18;        // bins (9 s)
    static constexpr double kEngageDrift = 160;       // samples (10 ms) the window's line must move
    static constexpr int kBins = 1200;                // longest window, bins (600 s)
    static constexpr double kEngageSigmas = 6;        // the window's slope, in its standard errors
    static constexpr double kThirdSigmas = 3;         // each third's slope, in its own
    static constexpr double kThirdAgree = 0.6;        // each third's slope at least this part of the window's
    static constexpr double kMinScatter = 0.25;       // samples: no stamps are exacter than this
    static constexpr double kMaxDrift = 32;           // samples per second: 2000 ppm is no clock
    static constexpr double kMaxPull = 60e-6;         // the pull bends the ratio by at most this
    // Right after engaging, the offset left by the first block's stamp (up to a jitter's
    // worth) and by the drift before engaging is pulled in faster.
    static constexpr double kAcquireSeconds = 15;
    static constexpr double kAcquirePullSeconds = 3;
    static constexpr double kAcquireMaxPull = 2000e-6;
    static constexpr double kMaxDeviation = 3e-3;     // ratio stays within 1 +- this (3000 ppm)

    // One block placed contiguously at host seconds t, whose exact host position lay
    // residual samples after the source's cursor.
    void observe(double hostSeconds, double residual);
    // Back to the unlocked state: after a resync or a format change.
    void restart();

    // Output samples per nominal output sample for the source's converter.
    double ratio() const { return ratio_; }
    bool engaged() const { return engaged_; }
    // The tracker's view, for tests and figures: residual offset (samples) and the
    // source's rate against the host clock (1 + error).
    double offset() const { return offset_; }
    // The residual offset the loop steers towards once engaged.
    double anchor() const { return anchor_; }
    double rate() const { return rate_; }

private:
    // Least-squares sums of residual (less the first one) over host seconds since the end
    // of the warm-up.
    struct Fit {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
        void add(double x, double y) { n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y, syy += y * y; }
        void add(const Fit& f) { n += f.n, sx += f.sx, sy += f.sy, sxx += f.sxx, sxy += f.sxy, syy += f.syy; }
        Fit operator-(const Fit& f) const { return {n - f.n, sx - f.sx, sy - f.sy, sxx - f.sxx, sxy - f.sxy, syy - f.syy}; }
        double slope() const;
        // Standard error of the slope, the scatter about the line floored at kMinScatter.
        double slopeError() const;
        // The line's value at x.
        double at(double x) const;
    };
    // Once a bin is complete: whether a window ending with it proves a rate error.
    bool driftProven();
    // The sums of every complete bin before bin k, for the latest kBins + 1 values of k.
    const Fit& before(std::int64_t k) const { return before_[std::size_t(k % (kBins + 1))]; }

    std::int64_t count_ = 0;
    double firstT_ = 0;
    double engagedT_ = 0;
    double lastT_ = 0;
    double meanStep_ = 0;   // mean host seconds between observations
    double offset_ = 0;
    double rate_ = 1;
    double ratio_ = 1;
    double anchor_ = 0;
    bool engaged_ = false;
    double fitT0_ = 0, firstResidual_ = 0;
    bool fitting_ = false;
    Fit open_;    // the bin being filled
    std::int64_t binCount_ = 0;  // complete bins so far
    // A window's sums are the difference of two of these, so that trying every window
    // each bin costs next to nothing (summing its bins cost the mixer a tenth of a CPU
    // second per audio hour and source).
    Fit total_;
    std::array<Fit, kBins + 1> before_{};  // a ring
};

}  // namespace velomar
