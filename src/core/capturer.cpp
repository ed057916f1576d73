/*
 * Runs capture through a screen-capture stream. It fetches shareable content and builds a stream
 * over the first display, with audio and microphone outputs on one serial sample queue. It then
 * starts the stream and adopts it under streamLock_. Each delivered sample buffer is copied into a
 * pooled PCM buffer and ingested under the system or mic key at its presentation time. An
 * unrequested stop leads to attemptRestart on the global queue, which retries until
 * restartWindowSeconds pass. finish stops any adopted stream and finalizes the recording once.
 * stopRequested_ and finished_ are checked wherever a stream could come up after finishing began,
 * so such a stream is stopped instead of adopted.
 */
#include "core/capturer.h"

#include <limits>
#include <utility>

#include "core/awaited_answer.h"
#include "core/capture_error.h"
#include "core/events.h"
#include "core/process_exit.h"
#include "core/recording_end.h"

namespace velomar {

namespace {

using ContentAnswer = std::pair<std::optional<platform::ShareableContent>, std::optional<platform::StreamError>>;

}  // namespace

Capturer::Capturer(std::shared_ptr<Mixer> mixer, std::string out, platform::StreamCapture& capture)
    : mixer_(std::move(mixer)),
      out_(std::move(out)),
      capture_(capture),
      sampleQueue_(dispatch::Queue::makeSerial("velomar.capture")) {}

bool Capturer::hasStream() const {
    std::lock_guard<std::mutex> lock(streamLock_);
    return stream_ != nullptr;
}

// Video is kept at 2 by 2 pixels and one frame per second, while audio comes at 48 kHz stereo with
// the microphone and without this process's own sound.
platform::StreamConfiguration Capturer::streamConfiguration() {
    platform::StreamConfiguration config;
    config.capturesAudio = true;
    config.excludesCurrentProcessAudio = true;
    config.sampleRate = 48000;
    config.channelCount = 2;
    config.width = 2;
    config.height = 2;
    config.minimumFrameIntervalSeconds = 1.0;
    config.captureMicrophone = true;
    return config;
}

std::shared_ptr<platform::Stream> Capturer::buildAndStartStream() {
    // Held by shared_ptr so the answer stays valid whenever the callback runs; wait() hands back
    // the pair that set() stored.
    auto content = std::make_shared<AwaitedAnswer<ContentAnswer>>();
    capture_.getShareableContent(false, false,
                                 [content](std::optional<platform::ShareableContent> shareable,
                                           std::optional<platform::StreamError> error) {
                                     content->set({std::move(shareable), std::move(error)});
                                 });
    auto [shareable, contentError] = content->wait();
    if (contentError) throw StreamFailure(*contentError);
    // Content with no error but no display still fails, since the filter is built on the first
    // display.
    if (!shareable || shareable->displays.empty()) throw CaptureError::capture(kNoDisplayMessage);

    const platform::ContentFilter filter{shareable->displays.front(), {}};
    // Passing weak_from_this requires the Capturer to be owned by a shared_ptr.
    auto stream = capture_.makeStream(filter, streamConfiguration(), weak_from_this());
    if (!stream) throw CaptureError::capture("the capture stream could not be created");

    // Both outputs share sampleQueue_, a serial queue, so streamDidOutput is never run for the two
    // sources at once.
    for (auto type : {platform::StreamOutputType::audio, platform::StreamOutputType::microphone}) {
        if (auto error = stream->addStreamOutput(weak_from_this(), type, sampleQueue_)) throw StreamFailure(*error);
    }

    // A start error is thrown as StreamFailure, and the stream is not returned.
    auto started = std::make_shared<AwaitedAnswer<std::optional<platform::StreamError>>>();
    stream->startCapture([started](std::optional<platform::StreamError> error) { started->set(std::move(error)); });
    if (auto error = started->wait()) throw StreamFailure(*error);
    return stream;
}

// Checking the flags and storing stream_ under streamLock_ pairs with finish, which sets finished_
// and then reads stream_ under the same lock. Either finish sees this stream and stops it, or this
// call sees finished_ and stops the stream itself. Returns true only when the stream is adopted.
bool Capturer::adopt(std::shared_ptr<platform::Stream> stream, const std::function<void()>& announce) {
    {
        std::lock_guard<std::mutex> lock(streamLock_);
        if (!stopRequested_.load() && !finished_.load()) {
            stream_ = std::move(stream);
            announce();
            return true;
        }
    }
    // Finishing began while the stream was coming up: the recording is already being
    // finalised without it, so it must not deliver into the finished mixer.
    stream->stopCapture([](std::optional<platform::StreamError>) {});
    return false;
}

void Capturer::start() {
    std::shared_ptr<platform::Stream> stream;
    try {
        stream = buildAndStartStream();
    } catch (const std::exception& error) {
        // A stop already finalises the file with status 0; a late failure must not
        // turn that run into an error exit.
        if (stopRequested_.load() || finished_.load()) return;
        // A real start failure is reported as an error event and ends the process with status 1.
        emit("error", {{"message", "could not start capture: " + errorText(error)}});
        exitProcess(1);
        return;
    }
    // A rejected stream has already been stopped inside adopt, so its result is not needed here.
    adopt(std::move(stream), [this] { emit("started", {{"out", out_}, {"engine", "sck"}}); });
}

void Capturer::finish(std::optional<std::string> reason) {
    // exchange lets only the first caller through, whether the call comes from a stop,
    // streamDidStop or the restart loop.
    if (finished_.exchange(true)) return;
    std::shared_ptr<platform::Stream> stream;
    {
        std::lock_guard<std::mutex> lock(streamLock_);
        stream = stream_;
    }
    // With no adopted stream, the recording is finalized at once. Otherwise it is finalized in
    // stopCapture's completion, after the stream reports stopped.
    if (!stream) {
        finalizeRecording(*mixer_, out_, reason);
        return;
    }
    std::weak_ptr<Capturer> weak = weak_from_this();
    // The completion holds only a weak_ptr, so finalization is skipped if the Capturer is gone by
    // then.
    stream->stopCapture([weak, reason](std::optional<platform::StreamError>) {
        if (auto self = weak.lock()) finalizeRecording(*self->mixer_, self->out_, reason);
    });
}

void Capturer::streamDidOutput(platform::Stream&, const platform::SampleBuffer& buffer,
                               platform::StreamOutputType type) {
    // Invalid or empty buffers, and output types other than audio and microphone, are dropped.
    if (!buffer.isValid()) return;
    if (buffer.numSamples() < 1) return;
    SourceKey key{};
    switch (type) {
        case platform::StreamOutputType::audio: key = SourceKey::system; break;
        case platform::StreamOutputType::microphone: key = SourceKey::mic; break;
        default: return;
    }
    // Each source recycles from its own pool, so buffers of the stereo and mono formats never
    // share storage.
    auto pcm = pcmBuffer(buffer, key == SourceKey::system ? &systemBuffers_ : &micBuffers_);
    if (!pcm) return;
    mixer_->ingest(std::move(pcm), key, buffer.presentationSeconds());
}

pcm::BufferPtr Capturer::pcmBuffer(const platform::SampleBuffer& buffer, pcm::BufferPool* pool) {
    const auto description = buffer.streamDescription();
    if (!description) return nullptr;
    const auto format = pcm::Format::fromStreamDescription(*description);
    if (!format) return nullptr;
    const std::int64_t frames = buffer.numSamples();
    // copyPCMData takes an int32 frame count, so counts beyond that range, and negative counts,
    // are rejected.
    if (frames < 0 || frames > std::numeric_limits<std::int32_t>::max()) return nullptr;
    const auto n = static_cast<std::uint32_t>(frames);
    auto pcm = pool ? pool->acquire(*format, n) : pcm::Buffer::make(*format, n);
    if (!pcm) return nullptr;
    pcm->setFrameLength(n);
    // A nonzero copy status discards the buffer instead of ingesting it.
    if (buffer.copyPCMData(0, static_cast<std::int32_t>(n), pcm->mutableAudioBufferList()) != 0) return nullptr;
    return pcm;
}

void Capturer::streamDidStop(platform::Stream&, const platform::StreamError& error) {
    // After a requested stop, the stream's end simply finalizes. Otherwise the restart is posted
    // to the global queue with a weak_ptr, leaving this callback at once.
    if (stopRequested_.load()) {
        finish("stream stopped: " + error.description);
        return;
    }
    std::weak_ptr<Capturer> weak = weak_from_this();
    dispatch::Queue::global().async([weak, error] {
        if (auto self = weak.lock()) self->attemptRestart(error);
    });
}

void Capturer::attemptRestart(const platform::StreamError& error) {
    {
        std::lock_guard<std::mutex> lock(streamLock_);
        // Cleared first, so a finish during the restart finds no stream and finalizes directly.
        stream_.reset();
    }
    const std::string reason = "stream stopped: " + error.description;
    emit("interrupted", {{"reason", reason}});

    dispatch::Clock& clock = dispatch::clock();
    // The deadline is fixed once for all attempts. With a 10 s window and a 1 s pause, at most
    // about ten builds are tried, each of which may itself wait on the content and start
    // callbacks.
    const double deadline = clock.now() + restartWindowSeconds;
    std::int64_t attempt = 0;
    for (;;) {
        if (!(clock.now() < deadline)) {
            finish("stream stopped and could not resume within " +
                   std::to_string(static_cast<std::int64_t>(restartWindowSeconds)) + "s: " + error.description);
            return;
        }
        if (stopRequested_.load()) {
            finish(reason);
            return;
        }
        ++attempt;
        clock.sleepUntil(clock.now() + restartBackoffSeconds);
        // A stop during the pause has finalised already; building a stream now would
        // only race the exit.
        if (stopRequested_.load()) continue;
        std::shared_ptr<platform::Stream> stream;
        try {
            stream = buildAndStartStream();
        } catch (const std::exception&) {
            // A failed build is retried after the next pause, until the deadline.
            continue;
        }
        // On success the restarted event carries the number of tries so far, and the loop ends.
        if (adopt(std::move(stream), [attempt] { emit("restarted", {{"attempt", attempt}}); })) return;
    }
}

}  // namespace velomar
