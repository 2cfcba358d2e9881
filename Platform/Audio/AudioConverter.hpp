#pragma once
// A streaming converter between two PCM formats: sample type, layout, channel count and
// sample rate (libsoxr, high quality). It pulls input through a block the caller supplies and
// fills one output buffer per call, so arbitrarily long audio passes in bounded memory.
//
// Channels: a mono output receives the average of all input channels; a mono input is copied
// to every output channel; otherwise output channel c takes input channel c (silence when the
// input has fewer channels).
//
// The input block protocol: each call of convert() polls the block whenever it needs input,
// with the number of input frames it would like (a hint). The block answers with a status:
//   haveData     and a buffer in the converter's input format; its valid frames are copied
//                at once, so the block may refill the same buffer for its next answer;
//   noDataNow    no input for the moment: convert() returns inputRanDry with what it has;
//   endOfStream  no input ever again: the converter drains what it still holds.
// convert() returns
//   haveData     the output buffer is full and more output may follow;
//   inputRanDry  the block had no data for now;
//   endOfStream  the stream has ended and everything has been delivered (this buffer may
//                still hold the last frames); later calls deliver nothing until reset();
//   error        with an AudioError describing the failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace avf {

enum class AudioConverterInputStatus { haveData, noDataNow, endOfStream };

enum class AudioConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

/// Polled for input: (frames wanted, status to set) -> the buffer when the status is haveData.
using AudioConverterInputBlock =
    std::function<const PCMBuffer*(uint32_t framesWanted, AudioConverterInputStatus& status)>;

struct AudioConverterResult {
    AudioConverterOutputStatus status;
    std::optional<AudioError> error;  // set with status error when the cause is known
};

class AudioConverter {
public:
    /// The furthest apart two rates may be, either way round.
    static constexpr double maximumRateRatio = 65536.0;
    /// A converter between the two formats; nullptr when no conversion between them exists,
    /// also when one rate is more than `maximumRateRatio` times the other.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioFormat& inputFormat() const { return inputFormat_; }
    const AudioFormat& outputFormat() const { return outputFormat_; }

    /// Fills `output` (in outputFormat(), from frame 0; its frame length is set to the frames
    /// written) with input pulled from `input`. An output buffer of another format or without
    /// capacity, an input buffer of another format, or a failure of the resampler gives
    /// status error with its AudioError. Never throws; an exception thrown by the block is
    /// reported as status error as well.
    AudioConverterResult convert(PCMBuffer& output, const AudioConverterInputBlock& input);

    /// Forgets all input and buffered output, ready for a new stream.
    void reset();

private:
    struct State;
    AudioConverter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<State> state);

    AudioFormat inputFormat_;
    AudioFormat outputFormat_;
    std::unique_ptr<State> state_;
};

}  // namespace avf
