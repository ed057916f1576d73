// The mixer on the host-clock timeline: a click in two formats lands at one index, and
// sources on drifting clocks stay together once the loop has locked.

#include "core/mixer_fixture.h"

#include "platform/sim/sim_device_clock.h"

namespace velomar {
namespace {

using namespace mixer_test;

// A click at one host time in two sources of different formats lands at one timeline
// index, each source in its own 10 ms blocks with jittered host times and a different
// first block time. The canonical format skips the converter, so that row shows the
// converter's delay is compensated.
TEST_F(MixerTest, ClickInTwoFormatsLandsAtTheSameIndex) {
    struct Pair {
        const char* name;
        pcm::Format sys, mic;
    };
    const Pair pairs[] = {
        {"48k stereo float / 44.1k mono int16", *pcm::Format::common(pcm::SampleType::float32, 48000, 2, true),
         *pcm::Format::common(pcm::SampleType::int16, 44100, 1, true)},
        {"48k stereo float / canonical", *pcm::Format::common(pcm::SampleType::float32, 48000, 2, true),
         *pcm::Format::common(pcm::SampleType::float32, 16000, 1, false)},
    };
    const auto setSample = [](pcm::Buffer& b, std::uint32_t frame, double v) {
        const auto& f = b.format();
        if (f.sampleType() == pcm::SampleType::int16) {
            b.int16ChannelData()[0][frame] = std::int16_t(v * 32767);
        } else if (f.isInterleaved()) {
            for (std::uint32_t c = 0; c < f.channelCount(); ++c) b.floatChannelData()[0][frame * f.channelCount() + c] = float(v);
        } else {
            for (std::uint32_t c = 0; c < f.channelCount(); ++c) b.floatChannelData()[c][frame] = float(v);
        }
    };
    const double clickAt = 1.0, sysStart = 0.0, micStart = 0.0123;
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        auto run = [&](bool clickInSystem) {
            fresh();
            std::uint64_t sysFrames = 0, micFrames = 0;
            for (int k = 0; k < 200; ++k) {
                const double jitter = 0.0003 * std::sin(k * 1.7);
                for (int which = 0; which < 2; ++which) {
                    const bool isSys = which == 0;
                    const auto& f = isSys ? pair.sys : pair.mic;
                    auto& done = isSys ? sysFrames : micFrames;
                    const double start = isSys ? sysStart : micStart;
                    const auto n = std::uint32_t(std::lround(f.sampleRate() / 100));
                    const auto click = std::uint64_t(std::llround((clickAt - start) * f.sampleRate()));
                    auto b = pcm::Buffer::make(f, n);
                    b->setFrameLength(n);
                    for (std::uint32_t i = 0; i < n; ++i) {
                        setSample(*b, i, (done + i == click && isSys == clickInSystem) ? 0.8 : 0.0);
                    }
                    m().ingest(b, isSys ? SourceKey::system : SourceKey::mic, start + double(done) / f.sampleRate() + jitter);
                    done += n;
                }
            }
            m().finish();
            const auto s = fileSamples();
            const auto peak =
                std::max_element(s.begin(), s.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); });
            EXPECT_GT(*peak, 1000);
            return peak - s.begin();
        };
        const auto fromSystem = run(true), fromMic = run(false);
        EXPECT_NEAR(double(fromSystem), double(fromMic), 16.0);
    }
}


// Two devices on clocks of their own, in virtual time: SourceKey::system at 16 kHz on the host's
// clock, SourceKey::mic with a clock error in ppm (changing mid-run, or stopping for a second) in
// the canonical format or at 48 kHz, both stamped with +-jitter, in 10 ms blocks. Each
// clicks once per second of its own clock; once the mic's loop has locked, the two
// sources' clicks keep one distance (within 2 ms): what their first stamps' jitter left,
// which steering does not remove, as placement alone keeps a source on the host's clock
// where its first block landed. Nothing is dropped, inserted or resynchronised but for
// the gap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kLongRun = 600;  // sanitizers run the pipeline about twenty times slower
#else
constexpr double kLongRun = 1800;
#endif

TEST_F(MixerTest, SourcesOnDriftingClocksStayTogether) {
    struct Case {
        const char* what;
        double ppm, jitter, seconds;
        bool mic48k;
        double lockBy;  // seconds from the start (or the gap) until the sides are within 2 ms for good
        double changeAt = -1, ppmAfter = 0, gapAt = -1;
        sim::StampRamp micRamp = {};  // the mic's stamps settle by some ms, then hold
    };
    // Lock takes longer the smaller the error: the drift must have moved the mic by 10 ms
    // before the loop engages (see clock_follower.h).
    const Case cases[] = {
        {"0 ppm", 0, 0, 150, false, 0},
        {"+50 ppm, jittered", 50, 0.005, 400, false, 225},
        {"-50 ppm", -50, 0, 400, true, 225},
        {"+300 ppm, 48 kHz, jittered", 300, 0.005, 150, true, 50},
        {"-300 ppm, jittered", -300, 0.005, 150, false, 50},
        {"+1000 ppm, jittered", 1000, 0.005, 150, false, 28},
        {"-1000 ppm, 48 kHz, jittered", -1000, 0.005, 150, true, 28},
        {"+500 ppm, jittered, half an hour (10 minutes under sanitizers)", 500, 0.005, kLongRun, false, 35},
        {"+100 then -100 ppm, jittered", 100, 0.005, 600, false, 120, 300, -100},
        {"+300 ppm, a one-second gap", 300, 0.005, 300, false, 50, -1, 0, 150},
        {"0 ppm, the mic's stamps settle 8 ms over 5 s", 0, 0, 150, false, 0, -1, 0, -1, {kStart + 20, 5, 0.008}},
    };
    struct Click {
        double host;  // true host seconds
        float sign;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A change of an engaged clock settles within 30 s.
        const double settle = c.lockBy, resettle = 30;
        fresh();
        const auto f48 = *pcm::Format::common(pcm::SampleType::float32, 48000, 1, false);
        const double micRate = c.mic48k ? 48000 : 16000;
        sim::DeviceClock sys(16000, 0, c.jitter, kStart, 1), mic(micRate, c.ppm, c.jitter, kStart + 0.1, 2);
        mic.setRamp(c.micRamp);
        std::uint64_t sysFrames = 0, micFrames = 0;
        double micPpm = c.ppm;
        bool gapDone = false;
        std::vector<Click> clicks;
        while (sys.now() < kStart + c.seconds) {
            const bool isSys = sys.now() <= mic.now();
            auto& clock = isSys ? sys : mic;
            auto& done = isSys ? sysFrames : micFrames;
            const auto rate = std::uint64_t(isSys ? 16000 : micRate);
            const auto frames = std::uint32_t(rate / 100);
            auto b = isSys ? constant(frames, 0.0f) : dc(c.mic48k ? f48 : canonical(), frames, 0.0);
            const std::uint64_t at = (rate - done % rate) % rate;  // the block's frame that starts a second
            if (at < frames) {
                const double perFrame = 1 / (double(rate) * (1 + (isSys ? 0.0 : micPpm) * 1e-6));
                clicks.push_back({clock.now() + double(at) * perFrame, isSys ? 1.0f : -1.0f});
                b->floatChannelData()[0][at] = isSys ? 0.5f : -0.5f;
            }
            m().ingest(b, isSys ? SourceKey::system : SourceKey::mic, clock.stamp(frames));
            done += frames;
            if (!isSys && c.changeAt >= 0 && mic.now() - kStart >= c.changeAt && micPpm != c.ppmAfter) {
                micPpm = c.ppmAfter;
                mic.setPpm(micPpm);
            }
            if (!isSys && c.gapAt >= 0 && !gapDone && mic.now() - kStart >= c.gapAt) {
                mic.skip(1.0);
                gapDone = true;
            }
        }
        // A mic on the host's clock in the canonical format is never steered.
        if (c.ppm == 0 && !c.mic48k) {
            EXPECT_FALSE(m().state().source(SourceKey::mic)->converted);
        }
        m().finish();
        const auto st = view(m());
        EXPECT_EQ(st.resyncs, c.gapAt >= 0 ? 1 : 0);
        EXPECT_EQ(st.dropped, 0);
        EXPECT_NEAR(double(st.silence), c.gapAt >= 0 ? 16000.0 : 0.0, c.gapAt >= 0 ? 200.0 : 0.0);
        EXPECT_EQ(st.clamps, 0);
        const auto file = fileSamples();
        // Where each click landed against where its true host time belongs.
        const auto error = [&](const Click& k) {
            const double expected = (k.host - *st.start) * 16000;
            const auto from = std::max<std::int64_t>(0, std::int64_t(expected) - 160);
            const auto to = std::min<std::int64_t>(std::int64_t(file.size()) - 1, std::int64_t(expected) + 160);
            std::int64_t best = from;
            for (std::int64_t i = from; i <= to; ++i)
                if (float(file[std::size_t(i)]) * k.sign > float(file[std::size_t(best)]) * k.sign) best = i;
            EXPECT_GT(float(file[std::size_t(best)]) * k.sign, 1000.0f) << "no click within 10 ms of " << expected;
            return double(best) - expected;
        };
        const auto settling = [&](double t) {
            t -= kStart;
            return t < settle || (c.changeAt >= 0 && t >= c.changeAt && t < c.changeAt + resettle) ||
                   (c.gapAt >= 0 && t >= c.gapAt && t < c.gapAt + settle) || t > c.seconds - 1;
        };
        // The distance of each mic click to the system's click before it: constant within
        // 2 ms from lock (or from the resync after the gap) on, and no further apart than
        // the two sources' first stamps can have put them.
        double lastSystem = std::nan(""), lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
        int compared = 0;
        // Clicks of the two sides that land on one another cancel out; their first stamps
        // may have put them up to 12 ms from where their true times belong.
        const auto nearOther = [&](const Click& k) {
            return std::any_of(clicks.begin(), clicks.end(),
                               [&](const Click& o) { return o.sign != k.sign && std::abs(o.host - k.host) < 0.02; });
        };
        for (const auto& k : clicks) {
            if (settling(k.host) || nearOther(k)) continue;
            if (k.sign > 0) {
                lastSystem = error(k);
                continue;
            }
            if (!std::isfinite(lastSystem)) continue;
            const double d = error(k) - lastSystem;
            const int segment = c.gapAt >= 0 && k.host - kStart >= c.gapAt ? 1 : 0;
            lo[segment] = std::min(lo[segment], d), hi[segment] = std::max(hi[segment], d);
            compared += 1;
        }
        EXPECT_GT(compared, int((c.seconds - settle) / 2));
        for (int segment = 0; segment < (c.gapAt >= 0 ? 2 : 1); ++segment) {
            EXPECT_LE(hi[segment] - lo[segment], 32.0) << "2 ms";
            EXPECT_LE(std::max(hi[segment], -lo[segment]), 2 * c.jitter * 16000 + 32.0);
        }
    }
}

}  // namespace
}  // namespace velomar
