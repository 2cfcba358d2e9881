#pragma once
// An audio file opened for reading (WAV, FLAC, Ogg Vorbis/Opus, AIFF, CAF, MP3 and whatever else
// libsndfile reads) or created for writing. Reading delivers frames in the processing format:
// 32-bit float, non-interleaved, at the file's own rate and channel count, from the current
// frame position, so a long file can be read piece by piece.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace avf {

/// Containers and encodings a file can be written with.
enum class AudioFileType {
    wav,   // RIFF WAVE
    flac,  // FLAC, 16-bit samples
    ogg,   // Ogg Vorbis (lossy)
    aiff,  // AIFF
    caf,   // Core Audio Format
};

/// How a new file stores its samples.
struct AudioFileSettings {
    AudioFileType fileType = AudioFileType::wav;
    double sampleRate = 16000;  // frames per second, a positive whole number
    uint32_t channels = 1;
    // Sample type in the file (WAV, AIFF and CAF): Int16, Int32 or Float32. FLAC is always
    // 16-bit and Ogg Vorbis has no sample type, so both ignore it.
    CommonFormat sampleFormat = CommonFormat::pcmFormatInt16;
};

class AudioFile {
public:
    /// Opens a file for reading. Throws AudioError(fileOpenFailed) when it is missing,
    /// unreadable or not audio, and AudioError(unsupportedFormat) when its rate or channel
    /// count cannot be described (a rate of 0, no channels). A recording stopped before its
    /// header was finished (a WAV or RF64 data size left 0, a CAF data size left "unknown") is
    /// read to the end of the file.
    static AudioFile openForReading(const std::filesystem::path& path);
    /// Creates (or truncates) a file for writing. Throws AudioError(fileOpenFailed) when it
    /// cannot be created, AudioError(unsupportedFormat) for settings the type cannot hold.
    static AudioFile createForWriting(const std::filesystem::path& path, const AudioFileSettings& settings);

    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    ~AudioFile();

    const std::filesystem::path& path() const { return path_; }
    /// 32-bit float, non-interleaved, at the file's rate and channel count.
    const AudioFormat& processingFormat() const { return processingFormat_; }
    /// Length in frames (for a file being written: the frames written so far).
    int64_t length() const;
    /// The frame the next read starts at (0 after opening).
    int64_t framePosition() const { return framePosition_; }
    /// Moves the read position; clamped to [0, length()]. Throws AudioError(fileReadFailed)
    /// when the file cannot seek.
    void setFramePosition(int64_t frame);

    /// Reads up to buffer.frameCapacity() frames from the current position into `buffer`
    /// (which must have the processing format) and sets its frame length to the frames read;
    /// 0 at the end of the file. Throws AudioError(formatMismatch) for a buffer of another
    /// format and AudioError(fileReadFailed) when reading fails.
    void read(PCMBuffer& buffer);
    /// The same for at most `frameCount` frames (and at most the capacity).
    void read(PCMBuffer& buffer, uint32_t frameCount);

    /// Appends the buffer's valid frames (any format with the file's channel count and rate;
    /// converted to the file's sample type). Throws AudioError(formatMismatch) or
    /// AudioError(fileWriteFailed).
    void write(const PCMBuffer& buffer);
    /// Flushes and closes the file; later calls do nothing. Throws AudioError(fileWriteFailed)
    /// when the file cannot be completed. The destructor closes too, ignoring failures.
    void close();

private:
    struct Handle;
    AudioFile(std::filesystem::path path, std::unique_ptr<Handle> handle, const AudioFormat& processingFormat,
              bool writing);

    std::filesystem::path path_;
    std::unique_ptr<Handle> handle_;
    AudioFormat processingFormat_;
    int64_t framePosition_ = 0;
    int64_t framesWritten_ = 0;
    bool writing_ = false;
};

}  // namespace avf
