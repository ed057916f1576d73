#include "platform/pulse/block_fanout.h"

#include "platform/channel_downmix.h"
#include "platform/pulse/backend_shared.h"

namespace velomar::pulse {

using namespace platform;

// The microphone's chunks pass the input queue too, so both sources reach the engine in
// the order the orderer gave them: straight onto two queues, a backlog after a stall let
// one source run more than half a second ahead and the mixer dropped the other's
// (measured: 2.4 and 3.0 s dropped after a 5 s freeze). The wait is the queue's sync
// without its per-call promise: a chunk costs no allocation.
void BlockProc::deliver(ChunkPool::Parcel* parcel) {
    auto& pool = *static_cast<ChunkPool*>(parcel->owner.get());
    for (std::size_t i = 0; i < parcel->targets.size(); ++i) {
        BlockProc& proc = parcel->target<BlockProc>(i);
        auto q = proc.queue.lock();
        if (!q) continue;
        {
            std::lock_guard g(proc.doneMutex_);
            proc.done_ = false;
        }
        q->async([&proc, parcel] {
            proc.call(parcel->chunk);
            std::lock_guard g(proc.doneMutex_);
            proc.done_ = true;
            proc.doneWake_.notify_one();
        });
        std::unique_lock lock(proc.doneMutex_);
        proc.doneWake_.wait(lock, [&] { return proc.done_; });
    }
    pool.release(parcel);
}

void BlockProc::call(const RecordStream::Chunk& chunk) {
    gate.pass([&] {
        // The block's lists are reused: calls come one at a time, on the block's queue.
        input_.buffers.resize(1);
        input_.buffers[0] = {chunk.channels, static_cast<std::uint32_t>(chunk.samples.size() * sizeof(float)),
                             const_cast<float*>(chunk.samples.data())};
        output_.buffers.clear();
        AudioTimeStamp now;
        now.hostTime = pcm::hostTimeNow();
        now.flags = kTimeStampHostTimeValid;
        AudioTimeStamp inputTime;
        inputTime.sampleTime = static_cast<double>(chunk.firstFrame);
        inputTime.hostTime = pcm::hostTimeForSeconds(chunk.hostSeconds);
        inputTime.flags = kTimeStampSampleTimeValid | kTimeStampHostTimeValid;
        block(now, &input_, inputTime, &output_, now);
    });
}

void BlockFanout::post(RecordStream::Chunk&& chunk, std::uint32_t channels) {
    downmixInPlace(chunk, channels);
    std::lock_guard g(mutex);
    if (procs.empty()) {
        pool->recycle(std::move(chunk.samples));
        return;
    }
    auto* parcel = pool->wrap(std::move(chunk), 1, pool);
    for (auto& entry : procs) parcel->targets.push_back(entry.second);
    inputQueue().async([parcel] { BlockProc::deliver(parcel); });
}

}  // namespace velomar::pulse
