#pragma once
// The mixer's test fixture and helpers, shared by the mixer's test files: placement rules,
// clocks, layouts.

#include "core/mixer.h"

#include "support/temp_dir.h"
#include "support/wav_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

namespace velomar::mixer_test {

// What the mixer shows of itself: its state view and its diagnostics.
struct View {
    std::int64_t base, latest, window, resyncs, clamps, silence, dropped, written;
    std::optional<double> start;
};
inline View view(Mixer& m) {
    const auto s = m.state();
    const auto d = m.diagnostics();
    const auto count = [&](const char* key) {
        const auto it = std::find_if(d.begin(), d.end(), [&](const auto& f) { return f.first == key; });
        return it == d.end() ? std::int64_t(-1) : std::get<std::int64_t>(it->second.v);
    };
    return View{s.base,
                s.latestSample,
                std::int64_t(s.window.size()),  // floats: two per index in the split layout
                count("resyncs"),
                count("clockClamps"),
                count("silenceInsertedSamples"),
                count("samplesDropped"),
                std::int64_t(s.dataBytes / 2),
                s.startHostSeconds};
}
inline std::optional<std::int64_t> cursor(Mixer& m, SourceKey key) { return m.state().source(key)->cursor; }

inline constexpr double kStart = 1000.0;
inline constexpr double kPi = std::numbers::pi;

inline pcm::Format canonical() { return *pcm::Format::common(pcm::SampleType::float32, 16000, 1, false); }

inline pcm::BufferPtr constant(std::size_t n, float value) {
    auto b = pcm::Buffer::make(canonical(), std::uint32_t(n));
    b->setFrameLength(std::uint32_t(n));
    std::fill(b->floatChannelData()[0], b->floatChannelData()[0] + n, value);
    return b;
}

// Host seconds whose position truncates to exactly p (half a sample away from the edge).
inline double at(std::int64_t p) { return p == 0 ? kStart : kStart + (double(p) + (p > 0 ? 0.5 : -0.5)) / 16000.0; }

class MixerTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A new mixer on a new file; tables call it once per case.
    void fresh(ChannelLayout layout = ChannelLayout::mix) {
        mixer_.reset();
        dir_ = std::make_unique<testing::TempDir>();
        path_ = dir_->path() / "out.wav";
        mixer_ = std::make_shared<Mixer>(std::make_shared<WAVWriter>(path_.string(), 16000, layout));
    }
    void TearDown() override {
        mixer_.reset();
        dir_.reset();
    }
    std::vector<std::int16_t> fileSamples() const { return testing::wavSamples(path_.string()); }
    Mixer& m() { return *mixer_; }

    std::unique_ptr<testing::TempDir> dir_;
    std::filesystem::path path_;
    std::shared_ptr<Mixer> mixer_;
};

inline std::int16_t stored(float mixed) {
    bool limited = false;
    return WAVWriter::softLimitToInt16(mixed, limited);
}

// frames frames of f, every sample at value (float, or int16 at full scale 32768).
inline pcm::BufferPtr dc(const pcm::Format& f, std::uint32_t frames, double value) {
    auto b = pcm::Buffer::make(f, frames);
    b->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames * f.channelCount(); ++i) {
        if (f.sampleType() == pcm::SampleType::float32) b->floatChannelData()[0][i] = float(value);
        else b->int16ChannelData()[0][i] = std::int16_t(value * 32768);
    }
    return b;
}

}  // namespace velomar::mixer_test
