/*
 * Converts PCM audio in a pull loop: input buffers become interleaved 32-bit floats already mapped
 * onto the output's channels, pass through soxr when the two rates differ, and are then written in
 * the output's sample type and layout. Between calls, State holds the input not yet consumed, the
 * resampler and the end-of-stream flags, so a stream can be cut into output buffers at any frame.
 * Each convert() uses up pending input before it polls the block again. Once the block has
 * reported the end, the resampler is drained, and from then on calls deliver nothing until
 * reset().
 */
#include "Platform/Audio/AudioConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace avf {
namespace {

// Integer samples are divided by the magnitude of their type's minimum, so int16 -32768 becomes
// -1.0 and 16384 becomes 0.5. A float keeps 24 significant bits, so the largest int32 values round
// to exactly 1.0.
template <typename T>
float sampleAsFloat(T value) {
    if constexpr (std::is_same_v<T, float>) return value;
    else if constexpr (std::is_same_v<T, double>) return float(value);
    else if constexpr (std::is_same_v<T, int16_t>) return float(value) * (1.0f / 32768.0f);
    else return float(double(value) * (1.0 / 2147483648.0));
}

// The inverse of sampleAsFloat. Floating-point targets keep values beyond ±1.0 as they are, while
// integer targets saturate.
template <typename T>
T floatAsSample(float value) {
    if constexpr (std::is_same_v<T, float>) return value;
    else if constexpr (std::is_same_v<T, double>) return double(value);
    else if constexpr (std::is_same_v<T, int16_t>) {
        // NaN compares false everywhere and becomes silence rather than an undefined cast.
        const double scaled = std::nearbyint(double(value) * 32768.0);
        if (!(scaled == scaled)) return 0;
        // Positive full scale does not fit: 1.0 scales to 32768 and is stored as 32767. The clamp
        // must come before the cast, because converting an out-of-range floating value to an
        // integer is undefined.
        return int16_t(std::clamp(scaled, -32768.0, 32767.0));
    } else {
        // The arithmetic is in double because the upper bound 2147483647 has no exact float
        // representation.
        const double scaled = std::nearbyint(double(value) * 2147483648.0);
        if (!(scaled == scaled)) return 0;
        return int32_t(std::clamp(scaled, -2147483648.0, 2147483647.0));
    }
}

// Appends the valid frames of `buffer`, mapped onto `channelsOut` channels, to `out` as
// interleaved floats.
template <typename T>
void appendFrames(const PCMBuffer& buffer, uint32_t channelsOut, std::vector<float>& out) {
    const AudioFormat& format = buffer.format();
    const uint32_t channelsIn = format.channelCount();
    const size_t frames = buffer.frameLength();
    const size_t stride = buffer.stride();
    // One pointer per input channel, so the loops below read channel c of frame i as channel[c][i
    // * stride] for both layouts. Interleaved data lies in audio buffer 0, where channel c begins
    // c samples in.
    std::vector<const T*> channel(channelsIn);
    for (uint32_t c = 0; c < channelsIn; ++c) {
        const auto bytes = buffer.audioBuffer(format.isInterleaved() ? 0 : c);
        channel[c] = reinterpret_cast<const T*>(bytes.data()) + (format.isInterleaved() ? c : 0);
    }
    const size_t base = out.size();
    out.resize(base + frames * channelsOut);
    // Taken after the resize, which may move the vector's storage.
    float* destination = out.data() + base;
    if constexpr (std::is_same_v<T, float>) {
        // The common shapes in one pass the compiler can vectorise.
        if (channelsIn == channelsOut && (channelsIn == 1 || format.isInterleaved())) {
            std::memcpy(destination, channel[0], frames * channelsOut * sizeof(float));
            return;
        }
        if (channelsIn == 2 && channelsOut == 1) {
            const float* left = channel[0];
            const float* right = channel[1];
            for (size_t i = 0; i < frames; ++i) destination[i] = (left[i * stride] + right[i * stride]) * 0.5f;
            return;
        }
    }
    if (channelsOut == 1 && channelsIn > 1) {
        // Dividing by the channel count keeps the mix within the range of its inputs: four
        // channels holding 1, 0, 0 and 0 give 0.25.
        const float scale = 1.0f / float(channelsIn);
        for (size_t i = 0; i < frames; ++i) {
            float sum = 0;
            for (uint32_t c = 0; c < channelsIn; ++c) sum += sampleAsFloat(channel[c][i * stride]);
            destination[i] = sum * scale;
        }
        return;
    }
    // With 6 channels in and 2 out, channels 0 and 1 are kept and the others dropped; with 2 in
    // and 4 out, channels 2 and 3 are silent.
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channelsOut; ++c) {
            float value = 0;
            if (channelsIn == 1) value = sampleAsFloat(channel[0][i * stride]);
            else if (c < channelsIn) value = sampleAsFloat(channel[c][i * stride]);
            destination[i * channelsOut + c] = value;
        }
    }
}

// Writes `frames` frames into `output` from `firstFrame` on. The source must already have the
// output's channel count, and the caller must keep firstFrame + frames within the capacity and set
// the frame length itself.
template <typename T>
void storeFrames(const float* interleaved, size_t frames, PCMBuffer& output, size_t firstFrame) {
    const AudioFormat& format = output.format();
    const uint32_t channels = format.channelCount();
    const size_t stride = output.stride();
    for (uint32_t c = 0; c < channels; ++c) {
        auto bytes = output.audioBuffer(format.isInterleaved() ? 0 : c);
        T* destination = reinterpret_cast<T*>(bytes.data()) + (format.isInterleaved() ? c : 0);
        for (size_t i = 0; i < frames; ++i)
            destination[(firstFrame + i) * stride] = floatAsSample<T>(interleaved[i * channels + c]);
    }
}

// Picks the template instance for the buffer's sample type, which is known only at run time.
void appendBuffer(const PCMBuffer& buffer, uint32_t channelsOut, std::vector<float>& out) {
    switch (buffer.format().commonFormat()) {
        case CommonFormat::pcmFormatFloat32: appendFrames<float>(buffer, channelsOut, out); break;
        case CommonFormat::pcmFormatFloat64: appendFrames<double>(buffer, channelsOut, out); break;
        case CommonFormat::pcmFormatInt16: appendFrames<int16_t>(buffer, channelsOut, out); break;
        case CommonFormat::pcmFormatInt32: appendFrames<int32_t>(buffer, channelsOut, out); break;
        case CommonFormat::otherFormat: break;
    }
}

void storeBuffer(const float* interleaved, size_t frames, PCMBuffer& output, size_t firstFrame) {
    // The resampler may take input without giving any output yet, so a count of zero is normal
    // here.
    if (frames == 0) return;
    switch (output.format().commonFormat()) {
        case CommonFormat::pcmFormatFloat32: storeFrames<float>(interleaved, frames, output, firstFrame); break;
        case CommonFormat::pcmFormatFloat64: storeFrames<double>(interleaved, frames, output, firstFrame); break;
        case CommonFormat::pcmFormatInt16: storeFrames<int16_t>(interleaved, frames, output, firstFrame); break;
        case CommonFormat::pcmFormatInt32: storeFrames<int32_t>(interleaved, frames, output, firstFrame); break;
        case CommonFormat::otherFormat: break;
    }
}

constexpr size_t maximumSlice = 16384;  // input frames handed to the resampler per call

// Leaves the output buffer alone, so convert() sets the frame length before calling this once
// frames may have been written.
AudioConverterResult failure(const std::string& description) {
    return {AudioConverterOutputStatus::error, AudioError(AudioError::Code::converterFailed, description)};
}

}  // namespace

// Everything that must survive from one convert() call to the next. `pending` holds whole frames
// of the output's channel count, and `pendingStart` never passes its end.
struct AudioConverter::State {
    soxr_t resampler = nullptr;  // null when both rates are equal: frames pass straight through
    // Input already mapped onto the output channels (interleaved floats at the input rate)
    // that the resampler has not taken yet; `pendingStart` frames of it are consumed.
    std::vector<float> pending;
    // Counted in frames, so it is multiplied by the channel count to index `pending`.
    size_t pendingStart = 0;
    std::vector<float> scratch;  // resampled frames on their way into the output buffer
    // Differs from `finished` while the resampler still holds a tail to deliver after the last
    // input.
    bool inputEnded = false;     // the block said endOfStream
    bool finished = false;       // everything has been delivered

    ~State() {
        if (resampler) soxr_delete(resampler);
    }
};

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
    // The resampler's set-up grows with how far apart the rates are: a ratio near 1e11 never
    // returned. No real conversion comes near the bound (8 kHz to 384 kHz is 48).
    const double ratio = from.sampleRate() / to.sampleRate();
    // Phrased as what is allowed, so that a NaN ratio fails the test and is refused too.
    if (!(ratio <= maximumRateRatio && ratio >= 1.0 / maximumRateRatio)) return nullptr;
    auto state = std::make_unique<State>();
    if (from.sampleRate() != to.sampleRate()) {
        soxr_error_t error = nullptr;
        // Interleaved float on both sides, matching `pending` and `scratch`; sample type and
        // layout are converted outside the resampler.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        // Created with the output's channel count because the channels are mapped before
        // resampling.
        state->resampler = soxr_create(from.sampleRate(), to.sampleRate(), to.channelCount(), &error, &io, &quality,
                                       &runtime);
        if (error || !state->resampler) return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, std::move(state)));
}

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<State> state)
    : inputFormat_(from), outputFormat_(to), state_(std::move(state)) {}

// Defined here because destroying the unique_ptr needs the complete State type, which the header
// only declares.
AudioConverter::~AudioConverter() = default;

// Clears the resampler's signal history as well, so the old stream's tail cannot leak into the
// next. `scratch` can stay, as it is overwritten before it is read.
void AudioConverter::reset() {
    if (state_->resampler) soxr_clear(state_->resampler);
    state_->pending.clear();
    state_->pendingStart = 0;
    state_->inputEnded = false;
    state_->finished = false;
}

AudioConverterResult AudioConverter::convert(PCMBuffer& output, const AudioConverterInputBlock& input) {
    if (!(output.format() == outputFormat_))
        return failure("Output buffer format (" + output.format().description() +
                       ") does not match the converter's output format (" + outputFormat_.description() + ")");
    if (output.frameCapacity() == 0) return failure("Output buffer has no frame capacity");
    // Done before the `finished` check, so a call after the end hands back an empty buffer rather
    // than old frames.
    output.setFrameLength(0);

    State& s = *state_;
    if (s.finished) return {AudioConverterOutputStatus::endOfStream, std::nullopt};

    const uint32_t channels = outputFormat_.channelCount();
    const size_t capacity = output.frameCapacity();
    size_t written = 0;

    auto finish = [&](AudioConverterOutputStatus status) -> AudioConverterResult {
        output.setFrameLength(uint32_t(written));
        return {status, std::nullopt};
    };

    // A full buffer ends the loop before the end of the stream is noticed. At equal rates, with
    // 1024 frames of input and a capacity of 1024, the first call returns haveData and the next
    // returns endOfStream with 0 frames.
    while (written < capacity) {
        // In frames: 2000 floats of stereo with pendingStart 300 leave 1000 - 300 = 700.
        const size_t available = s.pending.size() / channels - s.pendingStart;
        const size_t room = capacity - written;
        if (available > 0 && !s.resampler) {
            const size_t n = std::min(available, room);
            storeBuffer(s.pending.data() + s.pendingStart * channels, n, output, written);
            s.pendingStart += n;
            written += n;
            continue;
        }
        // The second case drains the resampler: no input is left, but it may still hold delayed
        // frames.
        if (available > 0 || (s.inputEnded && s.resampler)) {
            // Float output laid out as frames (mono, or interleaved) takes the resampler's
            // output in place; other layouts and sample types pass through the scratch block.
            const bool direct = outputFormat_.commonFormat() == CommonFormat::pcmFormatFloat32 &&
                                (channels == 1 || outputFormat_.isInterleaved());
            float* target;
            if (direct) {
                target = output.floatChannelData()[0] + written * channels;
            } else {
                s.scratch.resize(room * channels);
                target = s.scratch.data();
            }
            // Bounded slices keep the resampler's own queue small whatever the input block gave.
            const size_t slice = std::min(available, maximumSlice);
            size_t used = 0;
            size_t produced = 0;
            // To soxr a null input means the input has ended, and it starts flushing. The
            // condition above lets that happen only after the block has reported endOfStream.
            const float* in = available > 0 ? s.pending.data() + s.pendingStart * channels : nullptr;
            soxr_error_t error = soxr_process(s.resampler, in, slice, &used, target, room, &produced);
            if (error) {
                output.setFrameLength(uint32_t(written));
                return failure(std::string("Sample-rate conversion failed: ") + error);
            }
            if (!direct) storeBuffer(s.scratch.data(), produced, output, written);
            written += produced;
            // The resampler may take less than it was offered; the rest stays pending for the next
            // round.
            s.pendingStart += used;
            // There is room for at least one frame here, so no output from a flush means that the
            // resampler is empty.
            if (available == 0 && produced == 0) {
                s.finished = true;
                return finish(AudioConverterOutputStatus::endOfStream);
            }
            if (available == 0 || used > 0 || produced > 0) continue;
            // The resampler took nothing and gave nothing: it needs more input at once, which
            // an ended stream cannot give.
            if (s.inputEnded) {
                output.setFrameLength(uint32_t(written));
                return failure("Sample-rate conversion made no progress");
            }
        } else if (s.inputEnded) {
            s.finished = true;
            return finish(AudioConverterOutputStatus::endOfStream);
        }

        // Poll the block for input.
        const double wanted = std::ceil(double(room) * inputFormat_.sampleRate() / outputFormat_.sampleRate());
        const uint32_t framesWanted = uint32_t(std::clamp(wanted, 1.0, double(std::numeric_limits<uint32_t>::max())));
        // Preset so that a block which returns without setting a status counts as having no data.
        AudioConverterInputStatus status = AudioConverterInputStatus::noDataNow;
        const PCMBuffer* buffer = nullptr;
        try {
            buffer = input(framesWanted, status);
        } catch (const std::exception& error) {
            output.setFrameLength(uint32_t(written));
            return failure(std::string("The input block failed: ") + error.what());
        } catch (...) {
            output.setFrameLength(uint32_t(written));
            return failure("The input block failed");
        }
        // The status is judged before the buffer, so a buffer returned along with endOfStream is
        // ignored.
        if (status == AudioConverterInputStatus::endOfStream) {
            s.inputEnded = true;
            continue;
        }
        if (status == AudioConverterInputStatus::noDataNow) return finish(AudioConverterOutputStatus::inputRanDry);
        if (!buffer) {
            output.setFrameLength(uint32_t(written));
            return failure("The input block answered haveData without a buffer");
        }
        if (!(buffer->format() == inputFormat_)) {
            output.setFrameLength(uint32_t(written));
            return failure("Input buffer format (" + buffer->format().description() +
                           ") does not match the converter's input format (" + inputFormat_.description() + ")");
        }
        // An empty buffer is no input: report it like a dry source rather than poll forever.
        if (buffer->frameLength() == 0) return finish(AudioConverterOutputStatus::inputRanDry);
        // Drops consumed frames before appending, otherwise `pending` would grow with the length
        // of the stream. Frames the resampler has not taken move to the front and stay ahead of
        // the new ones.
        if (s.pendingStart > 0) {
            s.pending.erase(s.pending.begin(), s.pending.begin() + ptrdiff_t(s.pendingStart * channels));
            s.pendingStart = 0;
        }
        appendBuffer(*buffer, channels, s.pending);
    }
    // The buffer is full; input left in `pending` is used first by the next call.
    return finish(AudioConverterOutputStatus::haveData);
}

}  // namespace avf
