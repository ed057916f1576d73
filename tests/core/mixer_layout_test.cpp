// The mixer's layouts: the mix, or microphone and system audio each in a channel of its
// own.

#include "core/mixer_fixture.h"

namespace velomar {
namespace {

using namespace mixer_test;

struct LayoutRow {
    const char* name;
    ChannelLayout layout;
    std::size_t channels;
    float gain;
    std::size_t micChannel, systemChannel;
};
const LayoutRow kLayouts[] = {
    {"mix", ChannelLayout::mix, 1, Mixer::kGain, 0, 0},
    {"split", ChannelLayout::split, 2, 1.0f, 0, 1},
};

using testing::channelSamples;

// Two seconds of a 48 kHz microphone (mono) and system audio (stereo) in 10 ms blocks;
// the system starts 7 ms after the microphone. A side given no frequency is silent.
void feedTones(Mixer& m, double micHz, double systemHz, double level) {
    const auto micFormat = *pcm::Format::common(pcm::SampleType::float32, 48000, 1, false);
    const auto sysFormat = *pcm::Format::common(pcm::SampleType::float32, 48000, 2, true);
    for (int k = 0; k < 200; ++k) {
        for (const bool isMic : {true, false}) {
            const double hz = isMic ? micHz : systemHz;
            const double start = isMic ? 0.0 : 0.007;
            auto b = pcm::Buffer::make(isMic ? micFormat : sysFormat, 480);
            b->setFrameLength(480);
            const std::uint32_t channels = isMic ? 1 : 2;
            for (std::uint32_t i = 0; i < 480; ++i) {
                const double t = double(k * 480 + int(i)) / 48000.0;
                const auto v = float(hz > 0 ? level * std::sin(2 * kPi * hz * t) : 0.0);
                for (std::uint32_t c = 0; c < channels; ++c) b->floatChannelData()[0][i * channels + c] = v;
            }
            m.ingest(b, isMic ? SourceKey::mic : SourceKey::system, kStart + start + double(k) / 100.0);
        }
    }
}

TEST_F(MixerTest, ATonePlayedOnOneSideLandsInItsChannelsAtTheirGain) {
    struct Side {
        const char* name;
        double micHz, systemHz;
    };
    const Side sides[] = {{"tone on the microphone only", 1000, 0}, {"tone on the system audio only", 0, 440}};
    for (const auto& row : kLayouts) {
        for (const auto& side : sides) {
            SCOPED_TRACE(::testing::Message() << row.name << ": " << side.name);
            fresh(row.layout);
            feedTones(m(), side.micHz, side.systemHz, 0.5);
            m().finish();
            const auto frames = fileSamples();
            ASSERT_EQ(frames.size() % row.channels, 0u);
            const std::size_t toneChannel = side.micHz > 0 ? row.micChannel : row.systemChannel;
            const double hz = side.micHz > 0 ? side.micHz : side.systemHz;
            for (std::size_t c = 0; c < row.channels; ++c) {
                const auto s = channelSamples(frames, row.channels, c);
                ASSERT_GT(s.size(), 30000u);
                const double expected = c == toneChannel ? 0.5 * double(row.gain) : 0.0;
                EXPECT_NEAR(testing::toneLevel(s, 4000, 28000, hz), expected, 0.005) << "channel " << c + 1;
                double peak = 0;
                for (std::size_t i = 4000; i < 28000; ++i) peak = std::max(peak, double(std::fabs(s[i])));
                if (c != toneChannel) {
                    EXPECT_LT(peak, 1e-4) << "channel " << c + 1;
                }
            }
        }
    }
}

// A click at one host time on both sides: in the split layout each channel holds its
// side's click where the mix puts it when that side alone clicks, whatever the placement
// did (a resync, a late first block, a lost front).
TEST_F(MixerTest, AClickOnBothSidesLinesUpAcrossTheChannelsAsInTheMix) {
    const auto f48 = *pcm::Format::common(pcm::SampleType::float32, 48000, 2, true);
    const auto f44 = *pcm::Format::common(pcm::SampleType::int16, 44100, 1, true);
    // Clicks 1.0 s after the start; system blocks jittered, with a 0.3 s hole at 0.5 s
    // (a resync); the microphone starts 0.2 s late.
    auto run = [&](ChannelLayout layout, bool micClicks, bool systemClicks) {
        fresh(layout);
        for (int k = 0; k < 250; ++k) {
            const double t = double(k) / 100.0;
            const double jitter = 0.0003 * std::sin(k * 1.7);
            if (!(t >= 0.5 && t < 0.8)) {
                auto b = pcm::Buffer::make(f48, 480);
                b->setFrameLength(480);
                for (std::uint32_t i = 0; i < 480 * 2; ++i)
                    b->floatChannelData()[0][i] = (systemClicks && k * 480 + int(i / 2) == 48000) ? 0.8f : 0.0f;
                m().ingest(b, SourceKey::system, kStart + t + jitter);
            }
            if (t >= 0.2) {
                auto b = pcm::Buffer::make(f44, 441);
                b->setFrameLength(441);
                for (std::uint32_t i = 0; i < 441; ++i)
                    b->int16ChannelData()[0][i] = (micClicks && k * 441 + int(i) == 44100) ? 26000 : 0;
                m().ingest(b, SourceKey::mic, kStart + t - jitter);
            }
        }
        m().finish();
        EXPECT_EQ(view(m()).resyncs, 1);
        return fileSamples();
    };
    struct Peak {
        std::ptrdiff_t at;
        float value;
    };
    const auto peakIn = [](const std::vector<float>& s) {
        const auto at = std::max_element(s.begin(), s.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_GT(std::fabs(*at), 0.03f);
        return Peak{at - s.begin(), *at};
    };
    const Peak micInMix = peakIn(channelSamples(run(ChannelLayout::mix, true, false), 1, 0));
    const Peak systemInMix = peakIn(channelSamples(run(ChannelLayout::mix, false, true), 1, 0));
    EXPECT_NEAR(double(micInMix.at), double(systemInMix.at), 16.0);
    const auto split = run(ChannelLayout::split, true, true);
    const Peak mic = peakIn(channelSamples(split, 2, 0)), system = peakIn(channelSamples(split, 2, 1));
    EXPECT_EQ(mic.at, micInMix.at);
    EXPECT_EQ(system.at, systemInMix.at);
    // Unit gain: the same click, without the mix's 0.707.
    EXPECT_NEAR(mic.value * Mixer::kGain, micInMix.value, 2e-4);
    EXPECT_NEAR(system.value * Mixer::kGain, systemInMix.value, 2e-4);
}

// The worked sequence in the split layout: the same timeline (cursors, resync, clamp,
// drops, flushes) with every sample in its own side's channel at unit gain.
TEST_F(MixerTest, SplitLayoutFollowsTheSameTimeline) {
    fresh(ChannelLayout::split);
    struct Step {
        SourceKey key;
        std::int64_t p, n;
    };
    const Step steps[] = {{SourceKey::system, 0, 160},    {SourceKey::mic, -1000, 480},      {SourceKey::mic, -520, 480},
                          {SourceKey::system, 163, 160},  {SourceKey::system, 5000, 160},    {SourceKey::system, 2505160, 160},
                          {SourceKey::system, 19840, 160}, {SourceKey::mic, 500, 480}};
    for (const Step& s : steps)
        m().ingest(constant(std::size_t(s.n), s.key == SourceKey::system ? 0.25f : 0.5f), s.key, at(s.p));
    const auto st = view(m());
    EXPECT_EQ(st.base, 12000);
    EXPECT_EQ(st.latest, 20000);
    EXPECT_EQ(st.window, 2 * (st.latest - st.base));  // two floats per index
    EXPECT_EQ(st.resyncs, 2);
    EXPECT_EQ(st.clamps, 1);
    EXPECT_EQ(st.silence, 19200);
    EXPECT_EQ(st.dropped, 960);
    EXPECT_EQ(st.written, 2 * 12000);  // samples: two per frame
    m().finish();
    const auto frames = fileSamples();
    ASSERT_EQ(frames.size(), 2u * 20000u);
    const auto mic = channelSamples(frames, 2, 0), system = channelSamples(frames, 2, 1);
    auto expectRuns = [](const std::vector<float>& s, std::initializer_list<std::tuple<std::size_t, std::size_t, float>> runs) {
        for (const auto& [from, to, value] : runs)
            for (std::size_t i = from; i < to; ++i) ASSERT_EQ(s[i] * 32767.0f, float(stored(value))) << i;
    };
    expectRuns(mic, {{0, 480, 0.5f}, {480, 20000, 0.0f}});
    expectRuns(system, {{0, 320, 0.25f}, {320, 5000, 0.0f}, {5000, 5320, 0.25f}, {5320, 19840, 0.0f}, {19840, 20000, 0.25f}});
}

// Full scale on both sides: the mix sums to 1.414 and limits one channel; the split
// layout limits each side on its own and counts the samples of both channels.
TEST_F(MixerTest, EachChannelIsLimitedOnItsOwnAndCountedInLimitedSamples) {
    struct Row {
        ChannelLayout layout;
        std::int16_t value;
        std::int64_t limited;
    };
    const Row rows[] = {{ChannelLayout::mix, stored(1.0f * Mixer::kGain + 1.0f * Mixer::kGain), 100},
                        {ChannelLayout::split, 31985, 200}};
    for (const Row& row : rows) {
        fresh(row.layout);
        m().ingest(constant(100, 1.0f), SourceKey::system, at(0));
        m().ingest(constant(100, 1.0f), SourceKey::mic, at(0));
        m().finish();
        const auto d = m().diagnostics();
        EXPECT_EQ(d[4].first, "limitedSamples");
        EXPECT_EQ(std::get<std::int64_t>(d[4].second.v), row.limited);
        const auto file = fileSamples();
        ASSERT_EQ(file.size(), std::size_t(row.limited));
        for (auto v : file) ASSERT_EQ(v, row.value);
    }
}

}  // namespace
}  // namespace velomar
