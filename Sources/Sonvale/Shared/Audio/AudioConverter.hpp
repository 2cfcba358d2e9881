#pragma once
// Turns whatever audio a caller holds (a PCM buffer of any format, an audio file, a sample
// buffer, or float samples at another rate) into one channel of float samples at the target
// rate, 16 kHz by default: the input of every model of the engine.
//
// One or two source channels go through the platform's streaming converter (two channels are
// mixed to mono); three or more are mixed and resampled linearly here. The converter keeps no
// state between calls, so one converter may serve several threads.
//
// A conversion that would make more than 64 output samples of each source frame (a source
// declaring a rate of a few hertz) is refused with failedToCreateBuffer before it allocates.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/SampleBuffer.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Audio/AudioConverterError.hpp"

namespace sonvale {

class AudioConverter {
public:
    /// 32-bit float, 16000 Hz, one channel, non-interleaved.
    static avf::AudioFormat defaultTargetFormat();

    /// `targetFormat` absent means the default above. With `debug`, each conversion writes one
    /// debug log line.
    explicit AudioConverter(std::optional<avf::AudioFormat> targetFormat = std::nullopt, bool debug = false);

    const avf::AudioFormat& targetFormat() const { return targetFormat_; }

    /// A buffer already in the target format gives its first channel unchanged (integer
    /// samples scaled to floats); any other goes through conversion. Throws AudioConverterError.
    std::vector<float> resampleBuffer(const avf::PCMBuffer& buffer) const;
    /// Reads the file and converts it in bounded blocks, so memory holds the result and one
    /// block of the file, never the whole file. Throws the audio layer's avf::AudioError
    /// unchanged when the file cannot be opened or read, AudioConverterError otherwise.
    std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
    /// The same for a path given as text.
    std::vector<float> resampleAudioFile(const std::string& path) const;
    std::vector<float> resampleAudioFile(const char* path) const { return resampleAudioFile(std::string(path)); }
    /// Mono samples at `sampleRate` to the target rate. Empty stays empty; at the target rate
    /// the samples come back unchanged. Throws AudioConverterError (a rate that is not a
    /// positive finite number gives failedToCreateSourceFormat).
    ///
    /// The samples are read where they lie, a bounded block at a time: converting a long
    /// recording takes room for the result only, never a second copy of the recording, so a
    /// caller holding a view or a part of a buffer passes it as it is.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
    std::vector<float> resample(const std::vector<float>& samples, double sampleRate) const {
        return resample(std::span<const float>(samples), sampleRate);
    }
    /// Samples written out in braces (an empty list included).
    std::vector<float> resample(std::initializer_list<float> samples, double sampleRate) const {
        return resample(std::span<const float>(samples.begin(), samples.size()), sampleRate);
    }
    /// Always passes through conversion, even when the samples are in the target format.
    std::vector<float> resampleSampleBuffer(const avf::SampleBuffer& sampleBuffer) const;
    /// The sample buffer's frames as a PCM buffer in its own format.
    avf::PCMBuffer extractAVAudioPCMBuffer(const avf::SampleBuffer& sampleBuffer) const;

    /// The most output samples any conversion of the engine makes per source frame. A source
    /// that declares a rate of a few hertz would otherwise expand a small file into gigabytes
    /// of memory or disk. Every path that converts audio (whole files, buffers, the streaming
    /// sample sources) refuses a conversion past it.
    static constexpr double maximumExpansion = 64;
    /// Why converting from `sourceRate` to `targetRate` is refused, e.g. "1 Hz audio would grow
    /// more than 64 times to reach 16000 Hz"; nothing when the conversion is within
    /// maximumExpansion.
    static std::optional<std::string> expansionRefusal(double sourceRate, double targetRate);

private:
    bool isTargetFormat(const avf::AudioFormat& format) const;
    std::vector<float> convertBuffer(const avf::PCMBuffer& buffer, const avf::AudioFormat& format) const;
    std::vector<float> linearResample(const avf::PCMBuffer& buffer, const avf::AudioFormat& format) const;
    std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate, double targetRate) const;
    /// With `debug`, the one line a platform conversion writes.
    void logConversion(size_t sourceFrames, size_t resultFrames) const;

    AppLogger logger_;
    avf::AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace sonvale
