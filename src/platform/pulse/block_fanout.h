#pragma once
// The I/O blocks running on the system audio's aggregate device, and how a chunk of its
// stream reaches each of them: mixed down once, then through the input queue onto each
// block's own queue.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/callback_gate.h"
#include "platform/chunk_pool.h"
#include "platform/dispatch.h"
#include "platform/pcm.h"
#include "platform/pulse/record_stream.h"

namespace velomar::pulse {

// One registered I/O block. Work items hold this (never the queue).
struct BlockProc {
    platform::IOBlock block;
    platform::CallbackGate gate;
    std::weak_ptr<dispatch::Queue> queue;

    // On the input queue: each target's call on its block's queue, one after the other, then
    // the parcel goes back to its pool.
    static void deliver(platform::ChunkPool::Parcel* parcel);

private:
    // On the block's own queue.
    void call(const RecordStream::Chunk& chunk);

    std::mutex doneMutex_;  // the input queue waits for each call it hands over
    std::condition_variable doneWake_;
    bool done_ = false;
    pcm::AudioBufferList input_;
    pcm::AudioBufferList output_;
};

// The running blocks of one aggregate device; reached from the stream's chunk handler.
struct BlockFanout {
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<dispatch::Queue>, std::shared_ptr<BlockProc>>> procs;
    std::shared_ptr<platform::ChunkPool> pool = std::make_shared<platform::ChunkPool>();

    // A chunk of the stream (on the mainloop): mixed down to `channels`, and handed to every
    // running block, or back to the pool when none runs.
    void post(RecordStream::Chunk&& chunk, std::uint32_t channels);
};

}  // namespace velomar::pulse
