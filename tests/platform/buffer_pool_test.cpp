#include "platform/buffer_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velomar::pcm {
namespace {

Format fmt(SampleType type, double rate, std::uint32_t channels, bool interleaved) {
    return *Format::common(type, rate, channels, interleaved);
}

// A capture thread fills buffers with a per-cycle pattern and queues them; a mixer thread
// checks each one and lets go of it. A buffer handed out again while the mixer still
// held it would show as another cycle's pattern.
TEST(BufferPool, RecyclesWhatTheMixerLetsGoAndNeverWhatItHolds) {
    const Format stereo = fmt(SampleType::float32, 48000, 2, true);
    BufferPool pool(8);
    std::mutex lock;
    std::condition_variable ready, drained;
    std::deque<std::pair<BufferPtr, float>> queue;
    bool done = false;
    int corrupt = 0;
    std::thread mixer([&] {
        for (;;) {
            std::unique_lock<std::mutex> guard(lock);
            ready.wait(guard, [&] { return done || !queue.empty(); });
            if (queue.empty()) return;
            auto [buffer, value] = std::move(queue.front());
            queue.pop_front();
            drained.notify_one();
            guard.unlock();
            const float* data = buffer->floatChannelData()[0];
            for (std::uint32_t i = 0; i < buffer->frameLength() * 2; ++i)
                if (data[i] != value) ++corrupt;
        }
    });
    std::set<const Buffer*> seen;
    constexpr int kCycles = 3000;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const std::uint32_t frames = 400 + std::uint32_t(cycle % 3) * 40;  // cycles vary in length
        BufferPtr buffer = pool.acquire(stereo, frames);
        if (!buffer || buffer->frameLength() != frames || !(buffer->format() == stereo)) {
            ADD_FAILURE() << "cycle " << cycle << ": no buffer of the asked shape";
            break;
        }
        float* data = buffer->floatChannelData()[0];
        for (std::uint32_t i = 0; i < frames * 2; ++i) data[i] = float(cycle);
        if (cycle >= 100) seen.insert(buffer.get());
        std::unique_lock<std::mutex> guard(lock);
        // Capture runs in real time: the mixer is never more than a few cycles behind.
        drained.wait(guard, [&] { return queue.size() < 6; });
        queue.emplace_back(std::move(buffer), float(cycle));
        ready.notify_one();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        ready.notify_one();
    }
    mixer.join();
    EXPECT_EQ(corrupt, 0);
    // Six queued, one with the mixer, one being filled.
    EXPECT_LE(seen.size(), 8u) << "buffers were made afresh instead of recycled";
}

TEST(BufferPool, FormatChangesGrowthAndThePoolsEndLeaveBuffersInFlightValid) {
    const Format mono = fmt(SampleType::float32, 48000, 1, false);
    const Format planar = fmt(SampleType::int32, 44100, 3, false);
    auto pool = std::make_unique<BufferPool>(4);
    std::vector<BufferPtr> inFlight;
    struct Step {
        Format format;
        std::uint32_t frames;
    };
    // More in flight than the pool keeps, formats changing and cycles growing under it.
    const Step steps[] = {{mono, 480}, {mono, 480}, {mono, 480}, {mono, 480}, {mono, 480}, {mono, 480},
                          {planar, 441}, {planar, 1024}, {planar, 100}, {mono, 0}, {mono, 4800}};
    for (const Step& step : steps) {
        BufferPtr buffer = pool->acquire(step.format, step.frames);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->format(), step.format);
        EXPECT_EQ(buffer->frameLength(), step.frames);
        EXPECT_GE(buffer->frameCapacity(), step.frames);
        inFlight.push_back(std::move(buffer));
    }
    pool.reset();
    // Every buffer still works after its set and its pool are gone (the sanitizers watch).
    for (auto& buffer : inFlight) {
        const auto& list = buffer->mutableAudioBufferList();
        for (const auto& entry : list.buffers)
            if (entry.dataByteSize > 0) std::memset(entry.data, 0x5a, entry.dataByteSize);
    }
    inFlight.clear();
}

TEST(BufferPool, CopiesALentBufferWhole) {
    BufferPool pool;
    for (const Format format : {fmt(SampleType::int16, 16000, 2, true), fmt(SampleType::float32, 48000, 2, false)}) {
        BufferPtr lent = Buffer::make(format, 7);
        lent->setFrameLength(5);
        auto& list = lent->mutableAudioBufferList();
        std::uint8_t byte = 1;
        for (const auto& entry : list.buffers)
            for (std::uint32_t i = 0; i < entry.dataByteSize; ++i) static_cast<std::uint8_t*>(entry.data)[i] = byte++;
        for (int round = 0; round < 3; ++round) {
            BufferPtr copy = pool.copyOf(*lent);
            ASSERT_TRUE(copy);
            ASSERT_EQ(copy->format(), format);
            ASSERT_EQ(copy->frameLength(), 5u);
            const auto& from = lent->mutableAudioBufferList();
            const auto& to = copy->mutableAudioBufferList();
            ASSERT_EQ(from.buffers.size(), to.buffers.size());
            for (std::size_t b = 0; b < from.buffers.size(); ++b) {
                ASSERT_EQ(from.buffers[b].dataByteSize, to.buffers[b].dataByteSize);
                EXPECT_EQ(std::memcmp(from.buffers[b].data, to.buffers[b].data, from.buffers[b].dataByteSize), 0);
            }
        }
    }
}

}  // namespace
}  // namespace velomar::pcm
