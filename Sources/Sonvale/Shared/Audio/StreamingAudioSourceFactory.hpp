#pragma once
// Makes a disk-backed sample source from any audio file: converts it piece by piece to one
// channel of 32-bit floats at the requested rate, writes them to
// "sonvale-streaming-<UUID>.raw" in the temporary folder and maps that file. Memory stays
// bounded whatever the file's length.

#include <cstdint>
#include <filesystem>

#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Audio/DiskBackedAudioSampleSource.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioError.hpp"

namespace avf {
class AudioFile;
class AudioConverter;
}  // namespace avf

namespace sonvale {

struct StreamingAudioSourceFactory {
    /// Frames read from the file per conversion step.
    static constexpr uint32_t inputFrames = 16384;
    /// The smallest output buffer of a conversion step.
    static constexpr uint32_t minimumOutputFrames = 1024;

    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration;  // seconds spent making the source
    };

    StreamingAudioSourceFactory();

    /// Throws StreamingAudioError only. On failure no temporary file is left behind.
    Result makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;

    /// The output buffer capacity of one conversion step before it is raised to the minimum:
    /// ceil(outputRate × inputFrames / inputRate).
    static uint64_t outputFramesPerStep(double inputRate, double outputRate);

    AppLogger logger;

private:
    static std::filesystem::path makeTemporaryURL();
    int64_t streamConvert(avf::AudioFile& audioFile, avf::AudioConverter& converter, int handle) const;
};

}  // namespace sonvale
