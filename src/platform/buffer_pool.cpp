#include "platform/buffer_pool.h"

#include <algorithm>
#include <new>
#include <vector>

namespace velomar::pcm {

// One set of buffers of one format and capacity. The buffers handed out share their
// owner's memory through a deleter that puts them back; their reference counts live in
// blocks this state recycles too, so that handing one out allocates nothing either.
struct BufferPool::State {
    State(const Format& f, std::uint32_t frames, std::size_t most) : format(f), capacity(frames), maxPooled(most) {
        owners.reserve(most);
        idle.reserve(most);
        blocks.reserve(most);
    }
    ~State() {
        for (void* block : blocks) ::operator delete(block);
    }

    const Format format;
    const std::uint32_t capacity;
    const std::size_t maxPooled;

    std::mutex lock;
    std::vector<BufferPtr> owners;  // every buffer of the set; never shrinks
    std::vector<Buffer*> idle;      // those back from the mixer
    std::vector<void*> blocks;      // reference-count blocks, all of blockSize bytes
    std::size_t blockSize = 0;
};

namespace {

using State = BufferPool::State;

struct Return {
    std::shared_ptr<State> state;
    void operator()(Buffer* buffer) const {
        std::lock_guard<std::mutex> guard(state->lock);
        state->idle.push_back(buffer);  // capacity reserved for every owner
    }
};

template <typename T>
struct BlockAllocator {
    using value_type = T;
    std::shared_ptr<State> state;

    explicit BlockAllocator(std::shared_ptr<State> s) : state(std::move(s)) {}
    template <typename U>
    BlockAllocator(const BlockAllocator<U>& other) : state(other.state) {}

    T* allocate(std::size_t n) {
        const std::size_t size = n * sizeof(T);
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (size == state->blockSize && !state->blocks.empty()) {
                void* block = state->blocks.back();
                state->blocks.pop_back();
                return static_cast<T*>(block);
            }
            if (state->blockSize == 0) state->blockSize = size;
        }
        return static_cast<T*>(::operator new(size));
    }
    void deallocate(T* p, std::size_t n) {
        const std::size_t size = n * sizeof(T);
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (size == state->blockSize && state->blocks.size() < state->maxPooled) {
                state->blocks.push_back(p);
                return;
            }
        }
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const BlockAllocator<U>& other) const { return state == other.state; }
};

}  // namespace

BufferPool::BufferPool(std::size_t maxPooled) : maxPooled_(std::max<std::size_t>(maxPooled, 1)) {}

BufferPtr BufferPool::acquire(const Format& format, std::uint32_t frames) {
    std::shared_ptr<State> state;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!state_ || !(state_->format == format) || state_->capacity < frames) {
            // Room for what came before as well, so that cycles of varying length settle.
            const std::uint32_t capacity =
                state_ && state_->format == format ? std::max(frames, state_->capacity) : frames;
            try {
                state_ = std::make_shared<State>(format, capacity, maxPooled_);
            } catch (const std::bad_alloc&) {
                state_.reset();
            }
        }
        state = state_;
    }
    if (!state) return nullptr;

    Buffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->idle.empty()) {
            buffer = state->idle.back();
            state->idle.pop_back();
        } else if (state->owners.size() < state->maxPooled) {
            BufferPtr owner = Buffer::make(format, state->capacity);
            if (!owner) return nullptr;
            buffer = owner.get();
            state->owners.push_back(std::move(owner));
        }
    }
    if (buffer == nullptr) {
        // More in flight than the pool keeps: the mixer is behind. Not the steady state.
        BufferPtr loose = Buffer::make(format, frames);
        if (loose) loose->setFrameLength(frames);
        return loose;
    }
    buffer->setFrameLength(frames);
    try {
        return BufferPtr(buffer, Return{state}, BlockAllocator<Buffer>(state));
    } catch (const std::bad_alloc&) {
        // The shared_ptr constructor has already handed the buffer to Return.
        return nullptr;
    }
}

BufferPtr BufferPool::copyOf(const Buffer& source) {
    BufferPtr copy = acquire(source.format(), source.frameLength());
    if (!copy || !copyFrames(source, *copy)) return nullptr;
    return copy;
}

}  // namespace velomar::pcm
