#include "core/clock_follower.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace velomar {

void ClockFollower::restart() { *this = ClockFollower{}; }

void ClockFollower::observe(double hostSeconds, double residual) {
    if (!std::isfinite(hostSeconds) || !std::isfinite(residual)) return;
    if (count_ == 0) {
        count_ = 1;
        firstT_ = lastT_ = hostSeconds;
        offset_ = firstResidual_ = residual;
        return;
    }
    // Jittered stamps may even run backwards from one block to the next; the prediction
    // only needs the elapsed time roughly, the gains use the mean step.
    const double dt = std::max(hostSeconds - lastT_, 0.0);
    lastT_ = std::max(lastT_, hostSeconds);
    meanStep_ = count_ == 1 ? std::max(dt, 1e-4) : meanStep_ + (std::max(dt, 1e-4) - meanStep_) / 64;

    // Growing-window least-squares gains, capped at the window's length.
    const double cap = std::max(kWindowSeconds / meanStep_, 8.0);
    const double k = std::min(double(count_ + 1), cap);
    const double alpha = 2 * (2 * k - 1) / (k * (k + 1));
    const double beta = 6 / (k * (k + 1));
    count_ += 1;

    // Unsteered, the residual grows by kRate * (1 - rate * ratio) per host second.
    const double predicted = offset_ + kRate * (1 - rate_ * ratio_) * dt;
    const double innovation = residual - predicted;
    offset_ = predicted + alpha * innovation;
    rate_ -= beta * innovation / (kRate * ratio_ * meanStep_);
    rate_ = std::clamp(rate_, 1 - 2 * kMaxDeviation, 1 + 2 * kMaxDeviation);

    if (!engaged_) {
        if (hostSeconds - firstT_ < kWarmupSeconds) return;
        if (!fitting_) fitT0_ = hostSeconds, fitting_ = true;
        const double x = hostSeconds - fitT0_, y = residual - firstResidual_;
        // Jittered stamps may fall behind the bin boundary again; they join the open bin.
        bool complete = false;
        while (x >= double(binCount_ + 1) * kBinSeconds) {
            total_.add(open_);
            open_ = Fit{};
            binCount_ += 1;
            before_[std::size_t(binCount_ % (kBins + 1))] = total_;
            complete = true;
        }
        open_.add(x, y);
        if (!complete || !driftProven()) return;
        engaged_ = true;
        engagedT_ = lastT_;
    }
    const bool acquiring = lastT_ - engagedT_ < kAcquireSeconds;
    const double most = acquiring ? kAcquireMaxPull : kMaxPull;
    const double pull = std::clamp((offset_ - anchor_) / (kRate * (acquiring ? kAcquirePullSeconds : kPullSeconds)), -most, most);
    const double target = std::clamp((1 + pull) / rate_, 1 - kMaxDeviation, 1 + kMaxDeviation);
    ratio_ += (target - ratio_) * std::min(1.0, dt / kSmoothSeconds);
}

double ClockFollower::Fit::slope() const {
    const double sxxc = sxx - sx * sx / n;  // spread of the times
    return n >= 3 && sxxc > 0 ? (sxy - sx * sy / n) / sxxc : 0;
}

double ClockFollower::Fit::slopeError() const {
    const double sxxc = sxx - sx * sx / n;
    if (n < 3 || sxxc <= 0) return std::numeric_limits<double>::infinity();
    const double scatter = std::max((syy - sy * sy / n - slope() * (sxy - sx * sy / n)) / (n - 2), kMinScatter * kMinScatter);
    return std::sqrt(scatter / sxxc);
}

double ClockFollower::Fit::at(double x) const { return n > 0 ? (sy - slope() * sx) / n + slope() * x : 0; }

bool ClockFollower::driftProven() {
    // Every length in whole thirds: drift engages as soon as its line has moved enough.
    for (std::int64_t window = kShortestWindow; window <= std::min<std::int64_t>(binCount_, kBins); window += 3) {
        // Most windows fail on the movement alone: the thirds are looked at only then.
        const std::int64_t third = window / 3, from = binCount_ - 3 * third;
        const Fit whole = before(binCount_) - before(from);
        const double slope = whole.slope();
        if (std::abs(slope) > kMaxDrift || std::abs(slope) * kBinSeconds * double(window) < kEngageDrift) continue;
        if (std::abs(slope) < kEngageSigmas * whole.slopeError()) continue;
        const Fit parts[3] = {before(from + third) - before(from), before(from + 2 * third) - before(from + third),
                              before(binCount_) - before(from + 2 * third)};
        const bool steady = std::all_of(std::begin(parts), std::end(parts), [&](const Fit& part) {
            const double s = slope > 0 ? part.slope() : -part.slope();
            return s > kThirdSigmas * part.slopeError() && s >= kThirdAgree * std::abs(slope) &&
                   s * kThirdAgree <= std::abs(slope);
        });
        if (!steady) continue;
        // Where the source's residual stood at its start: the offset its first block left,
        // by the window's line. Not by a line through everything since the start, which a
        // settling ramp before the window would bend.
        anchor_ = firstResidual_ + whole.at(firstT_ - fitT0_);
        return true;
    }
    return false;
}

}  // namespace velomar
