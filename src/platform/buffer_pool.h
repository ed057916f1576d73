#pragma once
// Owned buffers for a capture callback that hands a fresh one to the mixer every cycle.
// A buffer comes back here when the mixer lets go of its last reference (on the mixer's
// thread), and the next cycle takes it again: once the pool has as many buffers as are in
// flight, a cycle costs two short locks and no heap allocation. A buffer's contents are
// whatever it last held; callers overwrite the frames they hand on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/pcm.h"

namespace velomar::pcm {

class BufferPool {
public:
    // Buffers beyond maxPooled in flight at once are made and freed as usual.
    explicit BufferPool(std::size_t maxPooled = 32);
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of format with room for at least frames frames, its frame length set to
    // frames; nullptr when it cannot be allocated. A new format, or more frames than the
    // pool's buffers hold, starts a new set (buffers still in flight return to the old
    // one, which goes with the last of them). Safe from several threads.
    BufferPtr acquire(const Format& format, std::uint32_t frames);

    // An owned copy of source's frames (for memory only lent for one callback).
    BufferPtr copyOf(const Buffer& source);

    struct State;

private:
    std::size_t maxPooled_;
    std::mutex lock_;
    std::shared_ptr<State> state_;
};

}  // namespace velomar::pcm
