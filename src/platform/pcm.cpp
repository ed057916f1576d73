/*
 * Describes linear PCM formats (float32, int16 or int32, native byte order, packed) and converts
 * them to and from a flag-based stream description. Builds audio buffers that either own zeroed
 * storage or point into an existing buffer list. Each buffer keeps one sample pointer per block:
 * one block for interleaved data, one per channel otherwise. Up to two pointers live inline and
 * more go in a vector, and the typed accessors pick between them. Free functions copy and measure
 * buffers and convert monotonic host time, counted in nanoseconds, to and from seconds.
 */
#include "platform/pcm.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace velomar::pcm {

namespace {

constexpr bool kNativeBigEndian = std::endian::native == std::endian::big;

// NaN, infinities, zero and negative rates all fail, since each fails one of the two tests.
bool validRate(double rate) { return std::isfinite(rate) && rate > 0; }

// Every type other than int16 counts as 4 bytes; common() admits only the three known types, so
// this holds.
std::uint32_t sampleBytes(SampleType type) { return type == SampleType::int16 ? 2u : 4u; }

}  // namespace

std::optional<Format> Format::common(SampleType type, double sampleRate, std::uint32_t channels,
                                     bool interleaved) {
    if (!validRate(sampleRate) || channels == 0) return std::nullopt;
    if (type != SampleType::float32 && type != SampleType::int16 && type != SampleType::int32) return std::nullopt;
    Format f;
    f.type_ = type;
    f.rate_ = sampleRate;
    f.channels_ = channels;
    f.interleaved_ = interleaved;
    return f;
}

std::optional<Format> Format::fromStreamDescription(const StreamDescription& d) {
    if (d.formatID != kFormatLinearPCM) return std::nullopt;
    // No byte swapping is done anywhere: on a little-endian host, a description with the
    // big-endian flag set is rejected.
    if (((d.formatFlags & kFlagIsBigEndian) != 0) != kNativeBigEndian) return std::nullopt;
    const bool isFloat = (d.formatFlags & kFlagIsFloat) != 0;
    const bool isSigned = (d.formatFlags & kFlagIsSignedInteger) != 0;
    SampleType type;
    // Exactly three flag and bit-depth combinations are accepted; a float flag with the signed
    // flag also set is rejected.
    if (isFloat && !isSigned && d.bitsPerChannel == 32) {
        type = SampleType::float32;
    } else if (!isFloat && isSigned && d.bitsPerChannel == 16) {
        type = SampleType::int16;
    } else if (!isFloat && isSigned && d.bitsPerChannel == 32) {
        type = SampleType::int32;
    } else {
        return std::nullopt;
    }
    // A clear non-interleaved flag means interleaved data.
    const bool interleaved = (d.formatFlags & kFlagIsNonInterleaved) == 0;
    auto f = common(type, d.sampleRate, d.channelsPerFrame, interleaved);
    if (!f) return std::nullopt;
    // Packed: the sizes must say exactly one sample (per channel buffer) or one frame of samples.
    const std::uint64_t frameBytes =
        std::uint64_t(f->bytesPerSample()) * (interleaved ? std::uint64_t(d.channelsPerFrame) : 1u);
    // Stereo int16 interleaved needs 4 bytes per frame and per packet; non-interleaved needs 2,
    // since each buffer holds one channel. Packets of several frames are rejected.
    if (d.framesPerPacket != 1 || d.bytesPerFrame != frameBytes || d.bytesPerPacket != frameBytes) return std::nullopt;
    return f;
}

std::uint32_t Format::bytesPerSample() const { return sampleBytes(type_); }

StreamDescription linearDescription(SampleType type, double sampleRate, std::uint32_t channels, bool interleaved) {
    StreamDescription d;
    d.sampleRate = sampleRate;
    d.formatID = kFormatLinearPCM;
    // The packed flag is always set, and both integer types use the signed-integer flag.
    d.formatFlags = kFlagIsPacked | (type == SampleType::float32 ? kFlagIsFloat : kFlagIsSignedInteger);
    if (!interleaved) d.formatFlags |= kFlagIsNonInterleaved;
    if (kNativeBigEndian) d.formatFlags |= kFlagIsBigEndian;
    const std::uint64_t frameBytes = std::uint64_t(sampleBytes(type)) * (interleaved ? channels : 1u);
    // A frame size that does not fit in 32 bits is recorded as 0 bytes.
    const auto bytes = frameBytes > std::numeric_limits<std::uint32_t>::max() ? 0u : std::uint32_t(frameBytes);
    d.bytesPerPacket = bytes;
    d.framesPerPacket = 1;
    d.bytesPerFrame = bytes;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = sampleBytes(type) * 8;
    return d;
}

StreamDescription Format::streamDescription() const {
    return linearDescription(type_, rate_, channels_, interleaved_);
}

bool Format::operator==(const Format& other) const {
    // Rates are compared as exact doubles, so 48000 and 48000.0001 are different formats.
    return rate_ == other.rate_ && type_ == other.type_ && channels_ == other.channels_ &&
           interleaved_ == other.interleaved_;
}

namespace {

// Lets make_shared reach the protected constructor: one allocation for object and count.
struct SharedBuffer : Buffer {};

}  // namespace

// Returns nullptr for zero channels, for a size that would overflow, or when allocation fails;
// otherwise the storage is zero-filled.
BufferPtr Buffer::make(const Format& format, std::uint32_t frameCapacity) {
    const std::uint64_t channels = format.channelCount();
    if (channels == 0) return nullptr;
    const std::uint64_t perChannel = std::uint64_t(frameCapacity) * format.bytesPerSample();
    // channels < 2^32 and perChannel < 2^34: a product beyond 2^62 cannot be allocated anyway.
    if (perChannel != 0 && channels > (std::uint64_t(1) << 62) / perChannel) return nullptr;
    const std::uint64_t total = perChannel * channels;
    try {
        BufferPtr b = std::make_shared<SharedBuffer>();
        b->format_ = format;
        b->capacity_ = frameCapacity;
        b->storage_.assign(static_cast<std::size_t>(total), 0);
        std::uint8_t* base = b->storage_.data();
        // Non-interleaved storage is split into equal channel blocks: 3 float32 channels of 100
        // frames get pointers at base, base+400 and base+800.
        const std::uint64_t pointers = format.isInterleaved() ? 1 : channels;
        const std::uint64_t stride = format.isInterleaved() ? 0 : perChannel;
        auto fill = [&](auto* inlined, auto& many) {
            using T = std::remove_pointer_t<std::remove_reference_t<decltype(*inlined)>>;
            T** out = inlined;
            // More than two pointers go in the vector. This matches channelData(), which reads the
            // inline array only when there are two or fewer.
            if (pointers > 2) {
                many.resize(static_cast<std::size_t>(pointers));
                out = many.data();
            }
            // With zero capacity the storage is empty and its data pointer may be null, so the
            // channel pointers are set to null too.
            for (std::uint64_t c = 0; c < pointers; ++c) out[c] = base ? reinterpret_cast<T*>(base + c * stride) : nullptr;
        };
        switch (format.sampleType()) {
            case SampleType::float32: fill(b->inline_.f, b->floatChannels_); break;
            case SampleType::int16: fill(b->inline_.s, b->int16Channels_); break;
            case SampleType::int32: fill(b->inline_.i, b->int32Channels_); break;
        }
        b->pointerCount_ = static_cast<std::uint32_t>(pointers);
        return b;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

// Points at the list's memory without copying, so that memory must outlive the buffer. The frame
// count comes from the byte sizes: 400 bytes of interleaved stereo int16 gives 100 frames, while
// 402 bytes is rejected.
BufferPtr Buffer::wrap(const Format& format, const AudioBufferList& list) {
    const std::uint32_t channels = format.channelCount();
    if (channels == 0) return nullptr;
    const std::uint64_t sample = format.bytesPerSample();
    std::uint64_t frames = 0;
    if (format.isInterleaved()) {
        if (list.buffers.size() != 1 || list.buffers[0].numberChannels != channels) return nullptr;
        const std::uint64_t frameBytes = sample * channels;
        if (list.buffers[0].dataByteSize % frameBytes != 0) return nullptr;
        frames = list.buffers[0].dataByteSize / frameBytes;
    } else {
        if (list.buffers.size() != channels) return nullptr;
        const std::uint32_t bytes = list.buffers[0].dataByteSize;
        for (const auto& b : list.buffers)
            if (b.numberChannels != 1 || b.dataByteSize != bytes) return nullptr;
        if (bytes % sample != 0) return nullptr;
        frames = bytes / sample;
    }
    for (const auto& b : list.buffers)
        if (b.data == nullptr && frames != 0) return nullptr;
    try {
        BufferPtr w = std::make_shared<SharedBuffer>();
        w->format_ = format;
        // dataByteSize is 32-bit, so the frame count always fits here.
        w->capacity_ = static_cast<std::uint32_t>(frames);
        w->length_ = w->capacity_;
        auto fill = [&](auto* inlined, auto& many) {
            using T = std::remove_pointer_t<std::remove_reference_t<decltype(*inlined)>>;
            T** out = inlined;
            if (list.buffers.size() > 2) {
                many.resize(list.buffers.size());
                out = many.data();
            }
            for (std::size_t c = 0; c < list.buffers.size(); ++c) out[c] = static_cast<T*>(list.buffers[c].data);
        };
        switch (format.sampleType()) {
            case SampleType::float32: fill(w->inline_.f, w->floatChannels_); break;
            case SampleType::int16: fill(w->inline_.s, w->int16Channels_); break;
            case SampleType::int32: fill(w->inline_.i, w->int32Channels_); break;
        }
        w->pointerCount_ = static_cast<std::uint32_t>(list.buffers.size());
        return w;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Clamps to capacity: with capacity 256, a request for 300 frames sets 256.
void Buffer::setFrameLength(std::uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }

template <typename T>
T* const* Buffer::channelData(SampleType type, T* const* inlined, const std::vector<T*>& many) const {
    // Returns null on a type mismatch, so callers can probe the three accessors in turn, as
    // copyFrames() and refreshList() do.
    if (format_.sampleType() != type || pointerCount_ == 0) return nullptr;
    return pointerCount_ <= 2 ? inlined : many.data();
}

float* const* Buffer::floatChannelData() const {
    return channelData(SampleType::float32, inline_.f, floatChannels_);
}
std::int16_t* const* Buffer::int16ChannelData() const {
    return channelData(SampleType::int16, inline_.s, int16Channels_);
}
std::int32_t* const* Buffer::int32ChannelData() const {
    return channelData(SampleType::int32, inline_.i, int32Channels_);
}

AudioBufferList& Buffer::mutableAudioBufferList() {
    // Rebuilt on every call, so the list's sizes follow the current frame length rather than the
    // capacity.
    refreshList();
    return list_;
}

// Built on demand: most buffers never need the list form.
void Buffer::refreshList() {
    const bool interleaved = format_.isInterleaved();
    // Per block: all channels' bytes when interleaved, one channel's bytes otherwise.
    const std::uint64_t bytes =
        std::uint64_t(length_) * format_.bytesPerSample() * (interleaved ? format_.channelCount() : 1u);
    // Byte sizes are 32-bit in the wire form; a larger buffer reports the largest size it can.
    const std::uint32_t size = bytes > std::numeric_limits<std::uint32_t>::max()
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : std::uint32_t(bytes);
    auto fill = [&](auto* const* pointers) {
        list_.buffers.resize(pointerCount_);
        for (std::size_t i = 0; i < pointerCount_; ++i) {
            auto& b = list_.buffers[i];
            b.numberChannels = interleaved ? format_.channelCount() : 1u;
            b.dataByteSize = size;
            b.data = pointers[i];
        }
    };
    switch (format_.sampleType()) {
        case SampleType::float32: if (auto p = floatChannelData()) fill(p); break;
        case SampleType::int16: if (auto p = int16ChannelData()) fill(p); break;
        case SampleType::int32: if (auto p = int32ChannelData()) fill(p); break;
    }
}

bool copyFrames(const Buffer& source, Buffer& target) {
    // The target's frame length is set before any copying and stays set even if the type probe
    // below fails.
    if (!(source.format() == target.format()) || target.frameCapacity() < source.frameLength()) return false;
    target.setFrameLength(source.frameLength());

    const std::uint32_t frames = source.frameLength();
    const std::uint32_t channels = source.format().channelCount();
    const bool interleaved = source.format().isInterleaved();
    // Interleaved data has one block only when there are channels; with zero channels, nothing is
    // copied and the call succeeds.
    const std::uint32_t blocks = interleaved ? (channels == 0 ? 0 : 1) : channels;
    const std::size_t samplesPerBlock = interleaved ? std::size_t(frames) * channels : frames;
    if (blocks == 0) return true;

    auto copyBlocks = [&](auto* const* from, auto* const* to) {
        // memcpy is skipped for zero frames because the pointers may be null then.
        if (samplesPerBlock == 0) return;
        for (std::uint32_t b = 0; b < blocks; ++b)
            std::memcpy(to[b], from[b], samplesPerBlock * sizeof(**from));
    };
    if (source.floatChannelData() && target.floatChannelData()) {
        copyBlocks(source.floatChannelData(), target.floatChannelData());
    } else if (source.int16ChannelData() && target.int16ChannelData()) {
        copyBlocks(source.int16ChannelData(), target.int16ChannelData());
    } else if (source.int32ChannelData() && target.int32ChannelData()) {
        copyBlocks(source.int32ChannelData(), target.int32ChannelData());
    } else {
        return false;
    }
    return true;
}

// The copy keeps the source's capacity but copies only frameLength frames; the rest stays zero
// from make().
BufferPtr deepCopy(const Buffer& source) {
    auto copy = Buffer::make(source.format(), source.frameCapacity());
    if (!copy || !copyFrames(source, *copy)) return nullptr;
    return copy;
}

// Non-float buffers and empty buffers report a peak of 0.
float peak(const Buffer& buffer) {
    float* const* data = buffer.floatChannelData();
    if (data == nullptr) return 0;
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return 0;
    const std::uint32_t channels = buffer.format().channelCount();
    if (channels == 0) return 0;

    // Interleaved float has one block holding every channel; otherwise one per channel.
    const std::uint32_t blocks = buffer.format().isInterleaved() ? 1 : channels;
    const std::size_t samples = buffer.format().isInterleaved() ? std::size_t(frames) * channels : frames;
    float m = 0;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const float* block = data[b];
        for (std::size_t i = 0; i < samples; ++i) {
            const float magnitude = std::fabs(block[i]);
            // Comparisons with NaN are false, so a NaN sample is skipped.
            if (m < magnitude) m = magnitude;  // NaN never wins
        }
    }
    return m;
}

std::uint64_t hostTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds of the monotonic clock, which does not follow changes to the wall clock.
    return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

double secondsForHostTime(std::uint64_t hostTime) {
    // Whole seconds and the remainder separately keep nanosecond precision for long uptimes.
    return double(hostTime / 1000000000u) + double(hostTime % 1000000000u) * 1e-9;
}

std::uint64_t hostTimeForSeconds(double seconds) {
    // Written as a negated test so that NaN, zero and negative values all give 0.
    if (!(seconds > 0)) return 0;
    // This threshold is the largest uint64 tick count in seconds; anything at or above it
    // saturates.
    if (seconds >= 18446744073.709551615) return std::numeric_limits<std::uint64_t>::max();
    const double whole = std::floor(seconds);
    // Rounding can yield 1e9 here (0.9999999999 s gives whole 0 and fraction 1e9). That is still
    // correct, because the fraction is added in ticks.
    const auto fraction = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
    std::uint64_t ticks = 0;
    // A sum past the uint64 range saturates instead of wrapping.
    if (__builtin_add_overflow(static_cast<std::uint64_t>(whole) * 1000000000u, fraction, &ticks))
        return std::numeric_limits<std::uint64_t>::max();
    return ticks;
}

void copyChannel(const float* interleaved, std::uint32_t channels, std::uint32_t channel, std::size_t firstFrame,
                 std::size_t frames, float* out) {
    // Channel 1 of stereo from frame 10 starts at index 21 and steps by 2. The out array must hold
    // `frames` floats.
    const float* from = interleaved + firstFrame * channels + channel;
    for (std::size_t f = 0; f < frames; ++f) out[f] = from[f * channels];
}

}  // namespace velomar::pcm
