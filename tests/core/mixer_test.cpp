// The mixer's placement rules: tolerances, resyncs, clamps, drops, flushes, converters
// per source and format, the tail at the end.

#include "core/mixer_fixture.h"

#include <limits>

namespace velomar {
namespace {

using namespace mixer_test;

// Eight ingests from two sources, each row giving the counters expected right after it, traced
// with a tolerance of 1600, a jump limit of 2400000 and a slack of 8000 (row 7 puts base 20000 -
// 12000 = 8000 behind latest). Row 2 lies wholly before index 0, so all 480 mic samples drop and
// its cursor is 0. Row 3 at -520 is within tolerance of that cursor and snaps to 0. Row 5 is 4680
// past the system cursor 320, so it resyncs and counts the gap as silence.
TEST_F(MixerTest, WorkedSequence) {
    struct Step {
        SourceKey key;
        std::int64_t p, n;
        std::int64_t cursor, latest, base, resyncs, clamps, silence, dropped, written;
    };
    // Row 6 is 2500000 past latest 5160, beyond the jump limit, so it is clamped and placed at the
    // cursor instead. Row 7 is 14520 past cursor 5320: a resync that raises silence to 19200 and
    // moves base to 12000. Row 8's mic block at 500 is within tolerance of cursor 480 but wholly
    // before base, so all 480 samples drop and the cursor moves to base.
    const Step steps[] = {
        {SourceKey::system, 0, 160, 160, 160, 0, 0, 0, 0, 0, 0},
        {SourceKey::mic, -1000, 480, 0, 160, 0, 0, 0, 0, 480, 0},
        {SourceKey::mic, -520, 480, 480, 480, 0, 0, 0, 0, 480, 0},
        {SourceKey::system, 163, 160, 320, 480, 0, 0, 0, 0, 480, 0},
        {SourceKey::system, 5000, 160, 5160, 5160, 0, 1, 0, 4680, 480, 0},
        {SourceKey::system, 2505160, 160, 5320, 5320, 0, 1, 1, 4680, 480, 0},
        {SourceKey::system, 19840, 160, 20000, 20000, 12000, 2, 1, 19200, 480, 12000},
        {SourceKey::mic, 500, 480, 12000, 20000, 12000, 2, 1, 19200, 960, 12000},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i + 1);
        // System blocks carry 0.25 and mic blocks 0.5, so each file segment shows which sources
        // reached it.
        m().ingest(constant(std::size_t(s.n), s.key == SourceKey::system ? 0.25f : 0.5f), s.key, at(s.p));
        const auto st = view(m());
        EXPECT_EQ(cursor(m(), s.key), s.cursor);
        EXPECT_EQ(st.latest, s.latest);
        EXPECT_EQ(st.base, s.base);
        // After every step the window must span exactly from base up to latest.
        EXPECT_EQ(st.base + st.window, st.latest);
        EXPECT_EQ(st.resyncs, s.resyncs);
        EXPECT_EQ(st.clamps, s.clamps);
        EXPECT_EQ(st.silence, s.silence);
        EXPECT_EQ(st.dropped, s.dropped);
        EXPECT_EQ(st.written, s.written);
        EXPECT_EQ(st.start, kStart);
    }
    // finish is expected to flush the whole window, moving base to latest 20000 and leaving the
    // window empty.
    m().finish();
    const auto st = view(m());
    EXPECT_EQ(st.base, 20000);
    EXPECT_EQ(st.window, 0);
    // Computed as a float sum with this grouping, because the file samples are compared exactly
    // through stored().
    const float both = 0.5f * Mixer::kGain + (0.25f * Mixer::kGain + 0.0f);
    struct Segment {
        std::size_t from, to;
        float value;
    };
    // The mic covers 0..480 and the system 0..320 from rows 1 to 4. The resync gaps 480..5000 and
    // 5320..19840 are silence, and the clamped row 6 follows row 5 directly at 5160.
    const Segment segments[] = {{0, 320, both},
                                {320, 480, 0.5f * Mixer::kGain},
                                {480, 5000, 0},
                                {5000, 5320, 0.25f * Mixer::kGain},
                                {5320, 19840, 0},
                                {19840, 20000, 0.25f * Mixer::kGain}};
    const auto file = fileSamples();
    // The file length equals the final latest position, 20000.
    ASSERT_EQ(file.size(), 20000u);
    for (const auto& seg : segments)
        for (std::size_t i = seg.from; i < seg.to; ++i) ASSERT_EQ(file[i], stored(seg.value)) << i;
}

// A second block for key B after a first 160-sample block of SourceKey::system at 0.
TEST_F(MixerTest, TolerancesAndJumpLimitAtTheirEdges) {
    struct Case {
        const char* what;
        SourceKey key;
        std::int64_t p, n;
        std::int64_t cursor, latest, resyncs, clamps, silence, dropped;
    };
    // The backward jump places 2000 samples at -1540, so the 1700 before cursor 160 drop and the
    // cursor ends at 460. A new source has no cursor, so only latest judges it: 2400000 past
    // latest 160 is accepted at its host position, while one more is clamped and starts at latest,
    // ending at 320. A new source at -100 loses the 100 samples before index 0 and ends at 60.
    const Case cases[] = {
        {"+1600 stays contiguous", SourceKey::system, 160 + 1600, 160, 320, 320, 0, 0, 0, 0},
        {"-1600 stays contiguous", SourceKey::system, 160 - 1600, 160, 320, 320, 0, 0, 0, 0},
        {"+1601 resyncs", SourceKey::system, 160 + 1601, 160, 1921, 1921, 1, 0, 1601, 0},
        {"-1601 resyncs, drops before its cursor", SourceKey::system, 160 - 1601, 160, 160, 160, 1, 0, 0, 160},
        {"backward jump keeps what lies after its cursor", SourceKey::system, 160 - 1700, 2000, 460, 460, 1, 0, 0, 1700},
        {"+2400000 resyncs", SourceKey::system, 160 + 2400000, 160, 2400320, 2400320, 1, 0, 2400000, 0},
        {"+2400001 is clamped", SourceKey::system, 160 + 2400001, 160, 320, 320, 0, 1, 0, 0},
        {"new source 2400000 beyond latest", SourceKey::mic, 160 + 2400000, 160, 2400320, 2400320, 0, 0, 0, 0},
        {"new source 2400001 beyond latest", SourceKey::mic, 160 + 2400001, 160, 320, 320, 0, 1, 0, 0},
        {"new source before index 0", SourceKey::mic, -100, 160, 60, 160, 0, 0, 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh mixer and the same 160-sample system block at 0, so cursor
        // and latest begin at 160.
        fresh();
        m().ingest(constant(160, 0.1f), SourceKey::system, at(0));
        m().ingest(constant(std::size_t(c.n), 0.1f), c.key, at(c.p));
        const auto st = view(m());
        EXPECT_EQ(cursor(m(), c.key), c.cursor);
        EXPECT_EQ(st.latest, c.latest);
        EXPECT_EQ(st.resyncs, c.resyncs);
        EXPECT_EQ(st.clamps, c.clamps);
        EXPECT_EQ(st.silence, c.silence);
        EXPECT_EQ(st.dropped, c.dropped);
        // With slack 8000, base stays 0 unless latest passes 8000, which only the two cases
        // 2400000 ahead do. In every case written must have caught up with base.
        EXPECT_EQ(st.base, std::max<std::int64_t>(0, c.latest - Mixer::kSlack));
        EXPECT_EQ(st.written, st.base);
    }
}

// What falls kSlack behind the newest sample is final at once and reaches the file once a
// batch of it has gathered.
TEST_F(MixerTest, WritesOnlyWhatFallsSlackBehindTheNewestSample) {
    // 8000 samples fill the window exactly up to the slack, so no sample is final yet.
    m().ingest(constant(8000, 0.1f), SourceKey::system, at(0));
    EXPECT_EQ(view(m()).written, 0);
    // One more sample makes one sample final (base 1), fewer than a batch, so nothing is written.
    m().ingest(constant(1, 0.1f), SourceKey::system, at(8000));
    EXPECT_EQ(view(m()).base, 1);
    EXPECT_EQ(view(m()).window, 8000);
    EXPECT_EQ(view(m()).written, 0);
    // kWriteBatch - 1 more samples bring base to kWriteBatch, a full batch, which is written while
    // the window stays at 8000.
    m().ingest(constant(Mixer::kWriteBatch - 1, 0.1f), SourceKey::system, at(8001));
    EXPECT_EQ(view(m()).written, Mixer::kWriteBatch);
    EXPECT_EQ(view(m()).window, 8000);
}

TEST_F(MixerTest, LaggingSourceLosesWhatWasWrittenAndItsCursorMovesToBase) {
    // 20000 samples with a slack of 8000 leave base at 12000.
    m().ingest(constant(20000, 0.1f), SourceKey::system, at(0));
    ASSERT_EQ(view(m()).base, 12000);
    m().ingest(constant(480, 0.2f), SourceKey::mic, at(11000));  // wholly before base
    // The cursor moves to base although nothing was placed, so the next mic block is judged
    // against 12000.
    EXPECT_EQ(cursor(m(), SourceKey::mic), 12000);
    EXPECT_EQ(view(m()).dropped, 480);
    m().ingest(constant(480, 0.2f), SourceKey::mic, at(11900));  // within tolerance of its cursor
    EXPECT_EQ(cursor(m(), SourceKey::mic), 12480);
    EXPECT_EQ(view(m()).dropped, 480);
    // w[0] is position 12000, where the second mic block lands on top of the system audio; w[480]
    // lies past the mic block's end.
    const auto w = m().state().window;
    EXPECT_FLOAT_EQ(w[0], 0.2f * Mixer::kGain + 0.1f * Mixer::kGain);
    EXPECT_FLOAT_EQ(w[480], 0.1f * Mixer::kGain);
}


// A constant() buffer needs no converter and appears in the window as its value times kGain. A 48
// kHz stereo buffer gets a converter on its source entry.
TEST_F(MixerTest, CanonicalBuffersPassWithoutConverterOthersGetOneEach) {
    m().ingest(constant(4, 0.5f), SourceKey::system, at(0));
    EXPECT_TRUE(m().state().source(SourceKey::system).has_value());
    EXPECT_FALSE(m().state().source(SourceKey::system)->converted);
    const auto w = m().state().window;
    ASSERT_EQ(w.size(), 4u);
    for (float v : w) EXPECT_EQ(v, 0.5f * Mixer::kGain);

    const auto stereo = *pcm::Format::common(pcm::SampleType::float32, 48000, 2, false);
    auto b = dc(stereo, 480, 0.0);
    m().ingest(b, SourceKey::mic, at(0));
    EXPECT_TRUE(m().state().source(SourceKey::mic)->converted);
}

// Two sources of one format keep separate converters: what one holds back never comes
// out in the other's channel.
TEST_F(MixerTest, SourcesOfOneFormatKeepTheirOwnConverters) {
    // The split layout writes each source to its own channel, so anything one converter leaked
    // into the other would show as nonzero samples in the mic channel.
    fresh(ChannelLayout::split);
    const auto stereo = *pcm::Format::common(pcm::SampleType::float32, 48000, 2, false);
    // Each pair of 480-frame 48 kHz blocks sits at positions 160 apart, so blocks follow each
    // other back to back.
    for (std::int64_t k = 0; k < 50; ++k) {
        m().ingest(dc(stereo, 480, 0.5), SourceKey::system, at(k * 160));
        m().ingest(dc(stereo, 480, 0.0), SourceKey::mic, at(k * 160));
    }
    m().finish();
    const auto file = fileSamples();
    ASSERT_GE(file.size(), 2u * 50 * 160);
    // Skips the first 2000 frames, past the converters' initial silence, then checks interleaved
    // frames: channel 0 is the mic, channel 1 the system audio at about half scale.
    for (std::size_t i = 2000; i < 50 * 160; ++i) {
        ASSERT_EQ(file[2 * i], 0) << i;  // the microphone's channel
        ASSERT_NEAR(file[2 * i + 1], 16384, 200) << i;
    }
}

// A format change (and a change back) starts a new converter and places the next block by
// host time alone: its first kDelayFrames are the fresh converter's silence, at the
// block's own host position although that lies within tolerance of the old cursor. The
// old converter's tail, the last kDelayFrames of its input, lands right after the old
// cursor; only that tail may overlap the new converter's silence.
TEST_F(MixerTest, FormatChangeStartsAFreshConverterWithoutCursor) {
    const auto f48 = *pcm::Format::common(pcm::SampleType::float32, 48000, 1, false);
    const auto f44 = *pcm::Format::common(pcm::SampleType::int16, 44100, 1, true);
    std::int64_t p = 0;
    // Ten 10 ms blocks at 48 kHz fill positions 0..1600.
    for (int i = 0; i < 10; ++i, p += 160) m().ingest(dc(f48, 480, 0.5), SourceKey::mic, at(p));
    ASSERT_EQ(cursor(m(), SourceKey::mic), 1600);

    struct Change {
        pcm::Format format;
        std::uint32_t frames;
        std::int64_t p;
    };
    // 4410 frames at 44.1 kHz and 4800 at 48 kHz each give 1600 output samples. The first change
    // lands 800 past cursor 1600 and the second 700 past the new cursor 4000, both within the 1600
    // tolerance, yet neither snaps to the cursor nor counts as a resync.
    const Change changes[] = {{f44, 4410, 1600 + 800}, {f48, 4800, 1600 + 800 + 1600 + 700}};
    for (const auto& c : changes) {
        const auto before = view(m());
        const std::int64_t oldCursor = *cursor(m(), SourceKey::mic);
        m().ingest(dc(c.format, c.frames, 0.5), SourceKey::mic, at(c.p));
        EXPECT_EQ(m().state().source(SourceKey::mic)->format, c.format);
        EXPECT_TRUE(m().state().source(SourceKey::mic)->converted);
        const auto st = view(m());
        EXPECT_EQ(st.resyncs, before.resyncs);
        // The block is placed at c.p, so cursor and latest end 1600 later, at 4000 and then 6300.
        EXPECT_EQ(cursor(m(), SourceKey::mic), c.p + 1600);
        EXPECT_EQ(st.latest, c.p + 1600);
        const auto w = m().state().window;
        const auto delay = std::int64_t(pcm::Converter::kDelayFrames);
        // The old converter's drained tail holds the old level from the old cursor onward; its
        // last 32 samples are left out of the check.
        for (std::int64_t i = oldCursor; i < oldCursor + delay - 32; ++i)
            ASSERT_NEAR(w[std::size_t(i - st.base)], 0.5 * Mixer::kGain, 0.01) << i;
        // Nothing is placed between the end of that tail and the end of the new converter's
        // silence, so the window holds exact zeros there.
        for (std::int64_t i = oldCursor + delay; i < c.p + delay; ++i) ASSERT_EQ(w[std::size_t(i - st.base)], 0.0f) << i;
        // 300 samples past the new converter's silence, its output has reached the level.
        EXPECT_NEAR(w[std::size_t(c.p + delay + 300 - st.base)], 0.5 * Mixer::kGain, 0.01);
    }
}

TEST_F(MixerTest, UnconvertibleFormatIsIgnoredAndTheEarlierEntryKeepsServing) {
    const auto f48 = *pcm::Format::common(pcm::SampleType::float32, 48000, 1, false);
    // A 0.5 Hz rate, which the test expects the mixer to refuse.
    const auto odd = *pcm::Format::common(pcm::SampleType::float32, 0.5, 1, false);
    m().ingest(dc(f48, 480, 0.5), SourceKey::mic, at(0));
    const auto before = view(m());
    // Sent twice, so a second refusal must also leave the entry unchanged.
    for (int i = 0; i < 2; ++i) m().ingest(dc(odd, 100, 0.5), SourceKey::mic, at(160));
    EXPECT_EQ(m().state().source(SourceKey::mic)->format, f48);
    EXPECT_EQ(cursor(m(), SourceKey::mic), 160);
    EXPECT_EQ(view(m()).latest, before.latest);
    m().ingest(dc(f48, 480, 0.5), SourceKey::mic, at(200));  // snaps to the cursor it kept
    // 200 is 40 past cursor 160, within tolerance, so the block lands at 160.
    EXPECT_EQ(cursor(m(), SourceKey::mic), 320);
    EXPECT_EQ(view(m()).resyncs, 0);

    // A source whose first block is unconvertible gets no entry at all.
    m().ingest(dc(odd, 100, 0.5), SourceKey::system, at(0));
    EXPECT_FALSE(m().state().source(SourceKey::system).has_value());
}

TEST_F(MixerTest, EmptyConversionDoesNotSetTheStart) {
    const auto f48 = *pcm::Format::common(pcm::SampleType::float32, 48000, 2, true);
    // A block of zero samples leaves start unset, even though it carries a time.
    m().ingest(constant(0, 0.5f), SourceKey::system, 5.0);
    m().ingest(dc(f48, 1, 0.5), SourceKey::mic, 6.0);  // a third of an output frame
    auto st = view(m());
    EXPECT_FALSE(st.start);
    EXPECT_EQ(st.latest, 0);
    EXPECT_TRUE(m().state().source(SourceKey::mic).has_value());
    // The entry exists but has no cursor, since nothing was placed.
    EXPECT_FALSE(cursor(m(), SourceKey::mic));
    m().ingest(constant(10, 0.5f), SourceKey::system, 7.0);
    st = view(m());
    // Start comes from the first block that actually places samples.
    EXPECT_EQ(st.start, 7.0);
    EXPECT_EQ(st.latest, 10);
}

TEST_F(MixerTest, FinishWithNothingIngestedFinalisesAnEmptyFile) {
    m().finish();
    // 44 bytes is the header alone.
    EXPECT_EQ(std::filesystem::file_size(path_), 44u);
    std::ifstream in(path_, std::ios::binary);
    std::array<char, 44> header{};
    in.read(header.data(), 44);
    const auto expected = WAVWriter::header(16000, 0);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), expected.begin(),
                           [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
    // Six int64 counters in this fixed order; another test reads limitedSamples by its index, 4.
    const auto d = m().diagnostics();
    const char* keys[] = {"resyncs",        "clockClamps",    "silenceInsertedSamples",
                          "samplesDropped", "limitedSamples", "samplesNotWritten"};
    ASSERT_EQ(d.size(), std::size(keys));
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        EXPECT_EQ(d[i].first, keys[i]);
        EXPECT_EQ(std::get<std::int64_t>(d[i].second.v), 0);
    }
}

// The converters hold back kDelayFrames: finish() drains them, so a tone that fills only
// the last 50 ms of the input is in the file, which ends where the input ended.
TEST_F(MixerTest, FinishPlacesTheConvertersTailsBeforeTheLastFlush) {
    const pcm::Format formats[] = {*pcm::Format::common(pcm::SampleType::float32, 48000, 2, true),
                                   *pcm::Format::common(pcm::SampleType::int16, 44100, 1, true)};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.sampleRate());
        fresh();
        const auto rate = std::uint32_t(f.sampleRate());
        // One second of input in 10 ms blocks, with a 1 kHz tone only in the final 50 ms, from
        // rate - rate/20 on.
        const std::uint32_t block = rate / 100, total = rate, toneFrom = rate - rate / 20;
        for (std::uint32_t done = 0; done < total; done += block) {
            auto b = dc(f, block, 0.0);
            for (std::uint32_t i = 0; i < block; ++i) {
                const std::uint32_t n = done + i;
                const double v = n >= toneFrom ? 0.5 * std::sin(2 * kPi * 1000 * n / f.sampleRate()) : 0.0;
                for (std::uint32_t c = 0; c < f.channelCount(); ++c) {
                    // The int16 format is mono, so this branch writes channel 0 once. The float
                    // format is written interleaved, both channels alike.
                    if (f.sampleType() == pcm::SampleType::int16) b->int16ChannelData()[0][i] = std::int16_t(v * 32767);
                    else b->floatChannelData()[0][i * f.channelCount() + c] = float(v);
                }
            }
            // Host positions scale input frames to 16000 per second, so each block lands 160
            // samples after the last.
            m().ingest(b, SourceKey::system, at(std::int64_t(done) * 16000 / rate));
        }
        m().finish();
        const auto samples = fileSamples();
        // One second at 16 kHz, plus kDelayFrames from the drained converter tail.
        ASSERT_EQ(samples.size(), 16000u + pcm::Converter::kDelayFrames);
        double sum = 0;
        // The RMS is taken over 760 samples ending 20 before the end, inside the tone. A sine of
        // amplitude 0.5·kGain has RMS 0.5·kGain/√2.
        for (std::size_t i = samples.size() - 780; i < samples.size() - 20; ++i) sum += double(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / 760) / 32767;
        EXPECT_NEAR(rms, 0.5 * Mixer::kGain / std::sqrt(2.0), 0.01);
    }
}

TEST_F(MixerTest, TwoFullScaleSourcesSumBeforeTheLimiter) {
    // Each block is +v for 50 samples, then -v for 50.
    auto block = [](float v) {
        auto b = constant(100, v);
        for (std::size_t i = 50; i < 100; ++i) b->floatChannelData()[0][i] = -v;
        return b;
    };
    m().ingest(block(1.0f), SourceKey::system, at(0));
    m().ingest(block(1.0f), SourceKey::mic, at(0));
    const auto w = m().state().window;
    ASSERT_EQ(w.size(), 100u);
    // Two full-scale sources sum to 2·kGain ≈ 1.414 in the window, so the limiter sees values past
    // 1.0.
    EXPECT_NEAR(w[0], 1.414f, 1e-6);
    EXPECT_NEAR(w[99], -1.414f, 1e-6);
    m().finish();
    const auto d = m().diagnostics();
    // Diagnostic 4 is limitedSamples: all 100 summed samples passed the knee, and no file sample
    // reaches full scale.
    EXPECT_EQ(std::get<std::int64_t>(d[4].second.v), 100);
    for (auto s : fileSamples()) EXPECT_LT(std::abs(int(s)), 32767);
}

TEST_F(MixerTest, TimesWithoutAPlaceAreDroppedAndCounted) {
    // NaN and infinite times give no position: their 30 samples drop and start stays unset.
    m().ingest(constant(10, 0.5f), SourceKey::system, std::nan(""));
    m().ingest(constant(20, 0.5f), SourceKey::system, std::numeric_limits<double>::infinity());
    EXPECT_FALSE(view(m()).start);
    EXPECT_EQ(view(m()).dropped, 30);
    m().ingest(constant(10, 0.5f), SourceKey::system, 0.0);
    m().ingest(constant(40, 0.5f), SourceKey::mic, 1e16);   // beyond 64-bit positions
    m().ingest(constant(80, 0.5f), SourceKey::mic, -1e16);
    m().ingest(constant(5, 0.5f), SourceKey::system, -1e14);   // fits: a backward jump before everything
    const auto st = view(m());
    // Only the -1e14 block resyncs. It lies wholly before cursor 10, so its 5 samples drop and the
    // cursor stays at 10.
    EXPECT_EQ(st.dropped, 30 + 40 + 80 + 5);
    EXPECT_EQ(st.resyncs, 1);
    EXPECT_EQ(st.latest, 10);
    EXPECT_EQ(cursor(m(), SourceKey::system), 10);
}

}  // namespace
}  // namespace velomar
