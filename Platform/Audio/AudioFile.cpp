#include "Platform/Audio/AudioFile.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "Platform/Audio/MpegDecoder.hpp"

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

uint32_t littleEndian32(const unsigned char* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

uint64_t littleEndian64(const unsigned char* bytes) {
    return uint64_t(littleEndian32(bytes)) | uint64_t(littleEndian32(bytes + 4)) << 32;
}

uint64_t bigEndian64(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

bool readAt(int descriptor, unsigned char* bytes, size_t count, off_t offset) {
    return ::pread(descriptor, bytes, count, offset) == ssize_t(count);
}

// A recorder, or a pipe, that writes a file while it records cannot know the data size when it
// writes the header. It leaves a placeholder there until it finishes, and for good when it is
// stopped first or writes to a pipe: 0 in a WAV data chunk, 0 or all ones in the 64-bit data
// size of an RF64 file, -1 ("to the end of the file") in a CAF data chunk. The library reads
// such a file as empty or refuses it, although every sample is in it. The mend is the size
// field with the bytes up to the end of the file laid over it, as the library reads the file.
struct DataSizePatch {
    off_t offset = 0;                     // where the size field lies
    std::array<unsigned char, 8> bytes{};  // what the library reads there instead
    size_t length = 0;                    // the field's width: 4 or 8
};

DataSizePatch sizePatch(off_t offset, uint64_t size, size_t length, bool bigEndian) {
    DataSizePatch patch{offset, {}, length};
    for (size_t i = 0; i < length; ++i) patch.bytes[bigEndian ? length - 1 - i : i] = uint8_t(size >> (8 * i));
    return patch;
}

// Whether the `remaining` bytes at `dataStart` begin with what reads as another chunk that fits
// in them: then an empty data chunk is a file with no samples, not an unfinished one. A RIFF
// chunk header is a type and a little-endian 32-bit size, a CAF one a type and a big-endian
// 64-bit size.
enum class ChunkHeader { riff, caf };

bool chunkFollows(int descriptor, off_t dataStart, off_t remaining, ChunkHeader kind = ChunkHeader::riff) {
    const off_t headerBytes = kind == ChunkHeader::riff ? 8 : 12;
    unsigned char next[12];
    if (remaining < headerBytes || !readAt(descriptor, next, size_t(headerBytes), dataStart) ||
        !std::all_of(next, next + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7e; }))
        return false;
    const uint64_t size = kind == ChunkHeader::riff ? littleEndian32(next + 4) : bigEndian64(next + 4);
    return size <= uint64_t(remaining - headerBytes);
}

// WAV ("RIFF") and RF64: the data size lies in the data chunk's header, or for RF64 in the ds64
// chunk that must come first.
std::optional<DataSizePatch> unfinishedRiffDataChunk(int descriptor, off_t fileSize) {
    unsigned char header[12];
    if (!readAt(descriptor, header, sizeof header, 0) || std::memcmp(header + 8, "WAVE", 4) != 0) return std::nullopt;
    const bool rf64 = std::memcmp(header, "RF64", 4) == 0;
    if (!rf64 && std::memcmp(header, "RIFF", 4) != 0) return std::nullopt;
    std::optional<off_t> ds64DataSizeAt;
    uint64_t ds64DataSize = 0;
    // Each step moves at least 8 bytes forward, so the walk ends within the file.
    for (off_t offset = 12; offset + 8 <= fileSize;) {
        unsigned char chunk[8];
        if (!readAt(descriptor, chunk, sizeof chunk, offset)) return std::nullopt;
        const uint32_t size = littleEndian32(chunk + 4);
        if (rf64 && offset == 12 && std::memcmp(chunk, "ds64", 4) == 0 && size >= 16) {
            // The 64-bit RIFF size, then the 64-bit data size.
            unsigned char field[8];
            if (!readAt(descriptor, field, sizeof field, offset + 16)) return std::nullopt;
            ds64DataSizeAt = offset + 16;
            ds64DataSize = littleEndian64(field);
        }
        if (std::memcmp(chunk, "data", 4) != 0) {
            offset += 8 + off_t(size) + off_t(size & 1);
            continue;
        }
        const off_t dataStart = offset + 8;
        const off_t remaining = fileSize - dataStart;
        if (remaining <= 0) return std::nullopt;
        if (!rf64) {
            if (size != 0 || chunkFollows(descriptor, dataStart, remaining)) return std::nullopt;
            return sizePatch(offset + 4, uint64_t(std::min<off_t>(remaining, off_t(UINT32_MAX))), 4, false);
        }
        if (!ds64DataSizeAt || (ds64DataSize != 0 && ds64DataSize != UINT64_MAX)) return std::nullopt;
        if (ds64DataSize == 0 && chunkFollows(descriptor, dataStart, remaining)) return std::nullopt;
        return sizePatch(*ds64DataSizeAt, uint64_t(remaining), 8, false);
    }
    return std::nullopt;
}

// CAF: chunks of a 4-byte type and a big-endian 64-bit size after an 8-byte file header; the
// data chunk's size counts the 4-byte edit count before the samples. Besides the placeholder
// -1, a recorder may leave 0 there (no chunk can be that small: the edit count alone is 4),
// and a file cut short after its header (a copy or a download that stopped) states more than
// it holds: the library reads such a WAV up to its end but refuses such a CAF.
std::optional<DataSizePatch> unfinishedCafDataChunk(int descriptor, off_t fileSize) {
    constexpr off_t editCount = 4;
    for (off_t offset = 8; offset + 12 <= fileSize;) {
        unsigned char chunk[12];
        if (!readAt(descriptor, chunk, sizeof chunk, offset)) return std::nullopt;
        const uint64_t size = bigEndian64(chunk + 4);
        const off_t dataStart = offset + 12;
        if (std::memcmp(chunk, "data", 4) == 0) {
            const off_t remaining = fileSize - dataStart;
            const bool cut = size != UINT64_MAX && size > uint64_t(remaining);
            if ((size != UINT64_MAX && size != 0 && !cut) || remaining <= editCount) return std::nullopt;
            // A data chunk of size 0 that another chunk follows holds nothing to read.
            if (size == 0 && chunkFollows(descriptor, dataStart, remaining, ChunkHeader::caf)) return std::nullopt;
            return sizePatch(offset + 4, uint64_t(remaining), 8, true);
        }
        // Only the data chunk may run to the end of the file.
        if (size > uint64_t(fileSize - dataStart)) return std::nullopt;
        offset = dataStart + off_t(size);
    }
    return std::nullopt;
}

// Where the data size of an unfinished recording lies and the size it should have (the bytes up
// to the end of the file); nothing for a well-formed file, including a truly empty data chunk
// that further chunks follow.
std::optional<DataSizePatch> unfinishedDataChunk(int descriptor) {
    struct stat status {};
    unsigned char magic[4];
    if (::fstat(descriptor, &status) != 0 || !readAt(descriptor, magic, sizeof magic, 0)) return std::nullopt;
    if (std::memcmp(magic, "caff", 4) == 0) return unfinishedCafDataChunk(descriptor, status.st_size);
    return unfinishedRiffDataChunk(descriptor, status.st_size);
}

// The file as the library reads it, with the data size of an unfinished recording filled in.
struct PatchedReader {
    int descriptor = -1;
    sf_count_t position = 0;
    DataSizePatch patch;

    static sf_count_t fileLength(void* self) {
        struct stat status {};
        return ::fstat(static_cast<PatchedReader*>(self)->descriptor, &status) == 0 ? sf_count_t(status.st_size) : -1;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto& reader = *static_cast<PatchedReader*>(self);
        sf_count_t base = 0;
        if (whence == SEEK_CUR) base = reader.position;
        if (whence == SEEK_END) base = fileLength(self);
        if (base < 0 || base + offset < 0) return -1;
        reader.position = base + offset;
        return reader.position;
    }
    static sf_count_t read(void* destination, sf_count_t count, void* self) {
        auto& reader = *static_cast<PatchedReader*>(self);
        const ssize_t got = ::pread(reader.descriptor, destination, size_t(count), off_t(reader.position));
        if (got <= 0) return 0;
        // Overlay whatever part of the size field this read covers.
        for (size_t i = 0; i < reader.patch.length; ++i) {
            const sf_count_t at = sf_count_t(reader.patch.offset) + sf_count_t(i) - reader.position;
            if (at >= 0 && at < got) static_cast<unsigned char*>(destination)[at] = reader.patch.bytes[i];
        }
        reader.position += got;
        return got;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<PatchedReader*>(self)->position; }
};

// libsndfile closes the descriptor it is given when it cannot open the file, even when told to
// leave it open: the descriptor would then be closed a second time (by then perhaps another
// thread's file under the same number) and be gone for a second look at the file. The library
// gets a copy of its own instead, which it closes whatever happens.
SNDFILE* openOnCopy(int descriptor, int mode, SF_INFO& info, const std::string& failurePrefix) {
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw AudioError(AudioError::Code::fileOpenFailed, failurePrefix + std::strerror(errno));
    return sf_open_fd(copy, mode, &info, SF_TRUE);
}

// The frames of a file whose header does not tell them, counted by reading it through once;
// the file is then back at its start. A FLAC encoder writing to a pipe cannot go back to fill
// in the total, and the library reports such a stream as endless.
sf_count_t countFrames(SNDFILE* file, int channels) {
    constexpr sf_count_t piece = 4096;
    std::vector<float> scratch(size_t(piece) * size_t(std::max(channels, 1)));
    sf_count_t total = 0;
    for (sf_count_t got; (got = sf_readf_float(file, scratch.data(), piece)) > 0;) total += got;
    if (sf_seek(file, 0, SEEK_SET) != 0) return -1;
    return total;
}

}  // namespace

struct AudioFile::Handle {
    int descriptor = -1;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::optional<PatchedReader> patchedReader;  // the library reads through it when set
    std::unique_ptr<MpegDecoder> mpeg;           // decodes instead of the library when set
    std::vector<float> interleaved;  // reused between reads and writes
    int closeErrno = 0;              // the system's error behind a failed close, or 0

    ~Handle() { release(); }
    // Returns the error of closing, or 0.
    int release() {
        int result = 0;
        mpeg.reset();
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
    handle->file = openOnCopy(handle->descriptor, SFM_READ, handle->info, prefix);
    // An unfinished recording opens as empty, or (RF64, CAF) not at all.
    if (!handle->file || handle->info.frames == 0) {
        const std::string openError = handle->file ? std::string() : lastLibraryError(nullptr);
        if (auto patch = unfinishedDataChunk(handle->descriptor)) {
            handle->patchedReader = PatchedReader{handle->descriptor, 0, *patch};
            static SF_VIRTUAL_IO io{&PatchedReader::fileLength, &PatchedReader::seek, &PatchedReader::read,
                                    &PatchedReader::write, &PatchedReader::tell};
            SF_INFO info{};
            SNDFILE* patched = sf_open_virtual(&io, SFM_READ, &info, &*handle->patchedReader);
            // Read as the header says when the filled-in size does not help.
            if (patched && info.frames > 0) {
                if (handle->file) sf_close(handle->file);
                handle->file = patched;
                handle->info = info;
            } else {
                if (patched) sf_close(patched);
                handle->patchedReader.reset();
            }
        }
        if (!handle->file) throw AudioError(AudioError::Code::fileOpenFailed, prefix + openError);
    }
    auto format = AudioFormat::standard(double(handle->info.samplerate), uint32_t(std::max(handle->info.channels, 0)));
    if (!format)
        throw AudioError(AudioError::Code::unsupportedFormat,
                         prefix + "unsupported sample rate " + std::to_string(handle->info.samplerate) + " or " +
                             std::to_string(handle->info.channels) + " channels");
    if ((handle->info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        // The library's length of an MPEG stream may be a guess that cuts its reads short.
        handle->mpeg = std::make_unique<MpegDecoder>(handle->descriptor, prefix);
        if (handle->mpeg->sampleRate() != handle->info.samplerate || handle->mpeg->channels() != handle->info.channels)
            throw AudioError(AudioError::Code::fileOpenFailed, prefix + "the MPEG stream's format is unclear");
        handle->info.frames = handle->mpeg->frames();
    } else if (handle->info.frames == SF_COUNT_MAX) {
        const sf_count_t frames = countFrames(handle->file, handle->info.channels);
        if (frames < 0)
            throw AudioError(AudioError::Code::fileOpenFailed,
                             prefix + "its length is not in its header and it cannot be read from the start again");
        handle->info.frames = frames;
    }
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
    handle->file = openOnCopy(handle->descriptor, SFM_WRITE, handle->info, prefix);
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
    if (handle_->mpeg) {
        try {
            handle_->mpeg->seek(frame);
        } catch (const AudioError& error) {
            throw AudioError(AudioError::Code::fileReadFailed,
                             "Cannot seek in audio file " + path_.string() + ": " + error.localizedDescription());
        }
    } else if (sf_seek(handle_->file, sf_count_t(frame), SEEK_SET) < 0)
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
    auto readInterleaved = [&](float* into, uint32_t n) -> sf_count_t {
        if (!handle_->mpeg) return sf_readf_float(handle_->file, into, n);
        try {
            return handle_->mpeg->read(into, n);
        } catch (const AudioError& error) {
            buffer.setFrameLength(done);
            throw AudioError(AudioError::Code::fileReadFailed,
                             "Cannot read audio file " + path_.string() + ": " + error.localizedDescription());
        }
    };
    while (done < wanted) {
        const uint32_t n = std::min(piece, wanted - done);
        sf_count_t got;
        if (channels == 1) {
            got = readInterleaved(destination[0] + done, n);
        } else {
            handle_->interleaved.resize(size_t(n) * channels);
            got = readInterleaved(handle_->interleaved.data(), n);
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
            if (!handle_->mpeg && sf_error(handle_->file) != SF_ERR_NO_ERROR) {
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
