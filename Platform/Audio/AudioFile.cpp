#include "Platform/Audio/AudioFile.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace avf {
namespace {

// libsndfile keeps the last open failure in a global; its text per code is a constant.
// The library's message for the file's last error; for a failed system call that is the
// system's reason ("System error : No space left on device."), not just "System error.".
std::string lastLibraryError(SNDFILE* file) {
    const char* text = sf_strerror(file);
    return text ? text : "unknown error";
}

// Whether a write failed for want of room. The encoders of compressed types report only their
// own failure, so the system's reason is taken from errno, as the failed write left it.
bool diskFull(int error) { return error == ENOSPC || error == EDQUOT; }

std::string writeFailure(SNDFILE* file, int error) {
    std::string reason = lastLibraryError(file);
    if (diskFull(error) && reason.find(std::strerror(error)) == std::string::npos) {
        reason += " (" + std::string(std::strerror(error)) + ")";
    }
    return reason;
}

int majorFormat(AudioFileType type) {
    switch (type) {
        case AudioFileType::wav: return SF_FORMAT_WAV;
        case AudioFileType::flac: return SF_FORMAT_FLAC;
        case AudioFileType::ogg: return SF_FORMAT_OGG;
        case AudioFileType::aiff: return SF_FORMAT_AIFF;
        case AudioFileType::caf: return SF_FORMAT_CAF;
    }
    return 0;
}

int subFormat(const AudioFileSettings& settings) {
    if (settings.fileType == AudioFileType::flac) return SF_FORMAT_PCM_16;
    if (settings.fileType == AudioFileType::ogg) return SF_FORMAT_VORBIS;
    switch (settings.sampleFormat) {
        case CommonFormat::pcmFormatInt16: return SF_FORMAT_PCM_16;
        case CommonFormat::pcmFormatInt32: return SF_FORMAT_PCM_32;
        case CommonFormat::pcmFormatFloat32: return SF_FORMAT_FLOAT;
        case CommonFormat::pcmFormatFloat64: return SF_FORMAT_DOUBLE;
        case CommonFormat::otherFormat: return 0;
    }
    return 0;
}

}  // namespace

struct AudioFile::Handle {
    int descriptor = -1;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::vector<float> interleaved;  // reused between reads and writes
    int closeErrno = 0;              // the system's error behind a failed close, or 0

    ~Handle() { release(); }
    // Returns the error of closing, or 0.
    int release() {
        int result = 0;
        if (file) result = sf_close(file);
        closeErrno = result != 0 && errno != 0 && (result == SF_ERR_SYSTEM || diskFull(errno)) ? errno : 0;  // before ::close
        file = nullptr;
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
        return result;
    }
};

AudioFile::AudioFile(std::filesystem::path path, std::unique_ptr<Handle> handle, const AudioFormat& processingFormat,
                     bool writing)
    : path_(std::move(path)), handle_(std::move(handle)), processingFormat_(processingFormat), writing_(writing) {}

AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

AudioFile::~AudioFile() {
    if (handle_) handle_->release();
}

AudioFile AudioFile::openForReading(const std::filesystem::path& path) {
    auto handle = std::make_unique<Handle>();
    const std::string prefix = "Cannot open audio file " + path.string() + ": ";
    handle->descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle->descriptor < 0) throw AudioError(AudioError::Code::fileOpenFailed, prefix + std::strerror(errno));
    handle->file = sf_open_fd(handle->descriptor, SFM_READ, &handle->info, SF_FALSE);
    if (!handle->file) throw AudioError(AudioError::Code::fileOpenFailed, prefix + lastLibraryError(nullptr));
    auto format = AudioFormat::standard(double(handle->info.samplerate), uint32_t(std::max(handle->info.channels, 0)));
    if (!format)
        throw AudioError(AudioError::Code::unsupportedFormat,
                         prefix + "unsupported sample rate " + std::to_string(handle->info.samplerate) + " or " +
                             std::to_string(handle->info.channels) + " channels");
    return AudioFile(path, std::move(handle), *format, false);
}

AudioFile AudioFile::createForWriting(const std::filesystem::path& path, const AudioFileSettings& settings) {
    const std::string prefix = "Cannot create audio file " + path.string() + ": ";
    const double rate = settings.sampleRate;
    if (!(rate >= 1 && rate <= 1e7 && std::floor(rate) == rate) || settings.channels == 0 || settings.channels > 1024)
        throw AudioError(AudioError::Code::unsupportedFormat, prefix + "unsupported rate or channel count");
    auto handle = std::make_unique<Handle>();
    handle->info.samplerate = int(rate);
    handle->info.channels = int(settings.channels);
    handle->info.format = majorFormat(settings.fileType) | subFormat(settings);
    if (!sf_format_check(&handle->info))
        throw AudioError(AudioError::Code::unsupportedFormat, prefix + "the file type cannot hold these settings");
    handle->descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (handle->descriptor < 0) throw AudioError(AudioError::Code::fileOpenFailed, prefix + std::strerror(errno));
    handle->file = sf_open_fd(handle->descriptor, SFM_WRITE, &handle->info, SF_FALSE);
    if (!handle->file) throw AudioError(AudioError::Code::fileOpenFailed, prefix + lastLibraryError(nullptr));
    // Out-of-range floats are clipped to the integer range instead of wrapping around.
    sf_command(handle->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return AudioFile(path, std::move(handle), *AudioFormat::standard(rate, settings.channels), true);
}

int64_t AudioFile::length() const { return writing_ ? framesWritten_ : int64_t(handle_->info.frames); }

void AudioFile::setFramePosition(int64_t frame) {
    if (!handle_ || !handle_->file)
        throw AudioError(AudioError::Code::fileReadFailed, "Audio file " + path_.string() + " is closed");
    frame = std::clamp<int64_t>(frame, 0, length());
    if (sf_seek(handle_->file, sf_count_t(frame), SEEK_SET) < 0)
        throw AudioError(AudioError::Code::fileReadFailed,
                         "Cannot seek in audio file " + path_.string() + ": " + lastLibraryError(handle_->file));
    framePosition_ = frame;
}

void AudioFile::read(PCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

void AudioFile::read(PCMBuffer& buffer, uint32_t frameCount) {
    if (!handle_ || !handle_->file || writing_)
        throw AudioError(AudioError::Code::fileReadFailed, "Audio file " + path_.string() + " is not open for reading");
    if (!(buffer.format() == processingFormat_))
        throw AudioError(AudioError::Code::formatMismatch, "Buffer format (" + buffer.format().description() +
                                                               ") differs from the file's processing format (" +
                                                               processingFormat_.description() + ")");
    const uint32_t channels = processingFormat_.channelCount();
    const uint32_t wanted = std::min(frameCount, buffer.frameCapacity());
    float* const* destination = buffer.floatChannelData();
    // Read in pieces so the interleaving scratch stays small whatever the buffer's size.
    constexpr uint32_t piece = 16384;
    uint32_t done = 0;
    while (done < wanted) {
        const uint32_t n = std::min(piece, wanted - done);
        sf_count_t got;
        if (channels == 1) {
            got = sf_readf_float(handle_->file, destination[0] + done, n);
        } else {
            handle_->interleaved.resize(size_t(n) * channels);
            got = sf_readf_float(handle_->file, handle_->interleaved.data(), n);
            for (uint32_t c = 0; c < channels; ++c) {
                float* out = destination[c] + done;
                const float* in = handle_->interleaved.data() + c;
                for (sf_count_t i = 0; i < got; ++i) out[i] = in[size_t(i) * channels];
            }
        }
        if (got < 0) got = 0;
        done += uint32_t(got);
        framePosition_ += got;
        if (uint32_t(got) < n) {
            if (sf_error(handle_->file) != SF_ERR_NO_ERROR) {
                buffer.setFrameLength(done);
                throw AudioError(AudioError::Code::fileReadFailed,
                                 "Cannot read audio file " + path_.string() + ": " + lastLibraryError(handle_->file));
            }
            break;  // end of the file
        }
    }
    buffer.setFrameLength(done);
}

void AudioFile::write(const PCMBuffer& buffer) {
    if (!handle_ || !handle_->file || !writing_)
        throw AudioError(AudioError::Code::fileWriteFailed, "Audio file " + path_.string() + " is not open for writing");
    const AudioFormat& format = buffer.format();
    const uint32_t channels = processingFormat_.channelCount();
    if (format.channelCount() != channels || format.sampleRate() != processingFormat_.sampleRate())
        throw AudioError(AudioError::Code::formatMismatch, "Buffer format (" + format.description() +
                                                               ") differs from the file's format (" +
                                                               processingFormat_.description() + ")");
    const size_t frames = buffer.frameLength();
    std::vector<std::vector<float>> samples(channels);
    for (uint32_t c = 0; c < channels; ++c) samples[c] = buffer.channelSamples(c);
    handle_->interleaved.resize(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) handle_->interleaved[i * channels + c] = samples[c][i];
    errno = 0;
    const sf_count_t written = sf_writef_float(handle_->file, handle_->interleaved.data(), sf_count_t(frames));
    if (written != sf_count_t(frames)) {
        const int error = errno;
        throw AudioError(AudioError::Code::fileWriteFailed,
                         "Cannot write audio file " + path_.string() + ": " + writeFailure(handle_->file, error));
    }
    framesWritten_ += written;
}

void AudioFile::close() {
    if (!handle_ || !handle_->file) return;
    errno = 0;
    const int result = handle_->release();
    if (result != 0 && writing_) {
        std::string reason = sf_error_number(result);
        if (handle_->closeErrno != 0) {
            reason = result == SF_ERR_SYSTEM ? std::strerror(handle_->closeErrno)
                                             : reason + " (" + std::strerror(handle_->closeErrno) + ")";
        }
        throw AudioError(AudioError::Code::fileWriteFailed, "Cannot complete audio file " + path_.string() + ": " + reason);
    }
}

}  // namespace avf
