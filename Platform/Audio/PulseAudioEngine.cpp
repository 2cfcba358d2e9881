/*
 * Records from a PulseAudio source and cuts the sound into buffers of a fixed frame count for the
 * tap's block. installTap has to come before start, which opens the stream; from then on
 * libpulse's event thread calls streamReadable, which appends interleaved samples to pending_, and
 * deliver splits whole buffers off its front. removeTap drains the rest on the calling thread
 * while the stream is still open, so it belongs before stop, which discards what is pending. The
 * stream, the block and pending_ are shared by both threads under the context's main loop lock.
 */
#include "Platform/Audio/PulseAudioEngine.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

#include "Platform/Audio/PulseAudioContext.hpp"

namespace avf {

PulseAudioEngine::PulseAudioEngine(std::optional<std::string> server) : server_(std::move(server)) {}

PulseAudioEngine::~PulseAudioEngine() {
    if (context_) {
        // The event thread runs until context_ is destroyed, after block_ and pending_ are gone,
        // so the callbacks must be detached here first.
        PulseAudioContext::Lock lock(*context_);
        block_ = nullptr;
        closeStream();
    }
}

PulseAudioContext& PulseAudioEngine::connection() {
    if (context_) {
        PulseAudioContext::Lock lock(*context_);
        if (context_->isReady()) return *context_;
        // The stream belongs to the dead context and has to be released before that context goes;
        // the lock ends with this block, before reset destroys what it refers to.
        closeStream();
    }
    context_.reset();
    context_ = PulseAudioContext::connect(server_, "Quillora");
    return *context_;
}

void PulseAudioEngine::setInputDevice(std::optional<std::string> uid) {
    device_ = std::move(uid);
}

std::optional<AudioFormat> PulseAudioEngine::inputFormat() {
    PulseAudioContext& pulse = connection();
    PulseAudioContext::Lock lock(pulse);
    const std::string name = device_ ? *device_ : pulse.serverDefaults().source;
    if (name.empty()) return std::nullopt;
    const auto source = pulse.sourceInfo(name);
    // A monitor is refused only as the default source; one chosen by name is accepted.
    if (!source || (!device_ && source->isMonitor)) return std::nullopt;
    return AudioFormat::standard(source->sampleRate, source->channels);
}

void PulseAudioEngine::installTap(uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) {
    PulseAudioContext& pulse = connection();
    PulseAudioContext::Lock lock(pulse);
    // At least 1: with 0, deliver would take no frames per pass and never leave its loop.
    bufferSize_ = std::max<uint32_t>(bufferSize, 1);
    tapFormat_ = format;
    block_ = std::move(block);
    // Leftover samples may have another channel count and would shift the channels of the new tap.
    pending_.clear();
}

void PulseAudioEngine::removeTap() {
    if (!context_) return;
    PulseAudioContext::Lock lock(*context_);
    if (stream_ != nullptr) {
        // What the server has recorded so far belongs to the recording too.
        streamReadable(stream_, 0, this);
    }
    // Hands over the remainder shorter than a tap buffer; this has to happen before the block is
    // cleared, as deliver drops frames without one.
    deliver(true);
    block_ = nullptr;
}

void PulseAudioEngine::start() {
    if (!tapFormat_) throw AudioDeviceError("No tap is installed");
    PulseAudioContext& pulse = connection();
    PulseAudioContext::Lock lock(pulse);
    if (stream_ != nullptr) return;
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(tapFormat_->sampleRate()),
                        static_cast<uint8_t>(tapFormat_->channelCount())};
    stream_ = pa_stream_new(pulse.context(), "Dictation", &sampleSpec, nullptr);
    if (stream_ == nullptr) throw AudioDeviceError("Cannot create a recording stream: " + pulse.lastError());
    pa_stream_set_state_callback(stream_, streamStateChanged, this);
    pa_stream_set_read_callback(stream_, streamReadable, this);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xFF, sizeof attributes);  // (uint32_t)-1: the server's choice
    // The server sets the source's latency to the fragment and holds back what it recorded
    // until a fragment is full; closing the stream drops what it holds. A fragment of the tap
    // size (a quarter to half a second at a headset's 16 or 8 kHz) would cut the end off the
    // last word at every release: the server hands over short fragments and the tap buffers
    // are cut from them here.
    const uint32_t fragmentFrames =
        std::clamp<uint32_t>(static_cast<uint32_t>(tapFormat_->sampleRate() * fragmentSeconds), 1, bufferSize_);
    // In bytes: mono at 16000 Hz gives 320 frames of 4 bytes, so 1280, unless the tap buffer is
    // shorter than 320 frames.
    attributes.fragsize = static_cast<uint32_t>(fragmentFrames * pa_frame_size(&sampleSpec));
    if (pa_stream_connect_record(stream_, device_ ? device_->c_str() : nullptr, &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
        // Read before closeStream, whose libpulse calls can set an error of their own.
        std::string reason = pulse.lastError();
        closeStream();
        throw AudioDeviceError("Cannot record from the input device: " + reason);
    }
    // streamStateChanged signals the context at each state change, so this wait ends on failure as
    // well as on success.
    bool settled = pulse.wait(
        [&] {
            pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        PulseAudioContext::defaultTimeout);
    if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        std::string reason = settled ? pulse.lastError() : std::string("the server did not answer within 5 seconds");
        closeStream();
        throw AudioDeviceError("Cannot record from the input device: " + reason);
    }
}

void PulseAudioEngine::stop() {
    if (!context_) return;
    PulseAudioContext::Lock lock(*context_);
    closeStream();
    pending_.clear();
}

bool PulseAudioEngine::isRunning() const {
    if (!context_) return false;
    PulseAudioContext::Lock lock(*context_);
    return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

// Needs the main loop lock and does nothing without a stream. The callbacks go first, so that
// disconnecting cannot call back into the engine.
void PulseAudioEngine::closeStream() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseAudioEngine::streamStateChanged(pa_stream*, void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    if (engine->context_) engine->context_->signal();
}

void PulseAudioEngine::streamReadable(pa_stream* stream, size_t, void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    if (!engine->tapFormat_) return;
    const size_t channels = engine->tapFormat_->channelCount();
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means the queue is empty, and then pa_stream_drop must not be called; a hole
        // has a size but no data and does need the drop.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        size_t samples = bytes / sizeof(float);
        // Keeps whole frames only, so pending_ always starts a frame on channel 0: 7 stereo
        // samples become 6.
        samples -= samples % channels;
        if (data != nullptr) {
            const float* values = static_cast<const float*>(data);
            engine->pending_.insert(engine->pending_.end(), values, values + samples);
        } else {
            // A hole: frames the server lost. Silence keeps the recording's timing.
            engine->pending_.insert(engine->pending_.end(), samples, 0.0f);
        }
        pa_stream_drop(stream);
    }
    engine->deliver(false);
}

// With a tap size of 1024 and 2500 frames pending, two buffers go out and 452 frames stay; with
// `all` these follow as a third, shorter buffer. The block runs with the main loop locked.
void PulseAudioEngine::deliver(bool all) {
    if (!tapFormat_) return;
    const uint32_t channels = tapFormat_->channelCount();
    size_t offset = 0;
    while (true) {
        size_t frames = (pending_.size() - offset) / channels;
        if (frames == 0 || (frames < bufferSize_ && !all)) break;
        uint32_t take = static_cast<uint32_t>(std::min<size_t>(frames, bufferSize_));
        if (block_) {
            auto buffer = PCMBuffer::make(*tapFormat_, take);
            if (buffer) {
                buffer->setFrameLength(take);
                float* const* out = buffer->floatChannelData();
                for (uint32_t i = 0; i < take; ++i) {
                    for (uint32_t c = 0; c < channels; ++c) out[c][i] = pending_[offset + i * channels + c];
                }
                block_(*buffer);
            }
        }
        // Counts samples, not frames, and advances without a block too, so pending_ does not grow
        // while the stream runs on after removeTap.
        offset += static_cast<size_t>(take) * channels;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace avf
