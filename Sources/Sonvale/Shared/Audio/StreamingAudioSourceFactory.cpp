/*
 * Decodes an audio file step by step into a temporary file of mono floats and maps that file as a
 * sample source. makeDiskBackedSource() checks the formats, creates the file, lets streamConvert()
 * fill it, then syncs and closes the descriptor before mapping. In streamConvert() the converter
 * pulls input through a block that reads the audio file, while the loop around it writes out each
 * step's frames and counts them. A failure at any stage ends in the handlers of
 * makeDiskBackedSource(), which remove the partial file and report a StreamingAudioError.
 */
#include "Sonvale/Shared/Audio/StreamingAudioSourceFactory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/UUID.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace sonvale {
namespace {

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The temporary file's descriptor, closed on every way out; a failure of that last close is
// ignored (a deliberate close() reports its own).
class FileHandle {
public:
    explicit FileHandle(int descriptor) : descriptor_(descriptor) {}
    ~FileHandle() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int descriptor() const { return descriptor_; }
    void synchronize() const {
        if (::fsync(descriptor_) != 0) throw Error(systemError("Cannot synchronise the temporary audio file", errno));
    }
    void close() {
        const int descriptor = descriptor_;
        // Cleared before the call, so the destructor does not close the same number again when
        // this close fails and throws; by then it could belong to another file.
        descriptor_ = -1;
        if (::close(descriptor) != 0) throw Error(systemError("Cannot close the temporary audio file", errno));
    }

private:
    int descriptor_;
};

// write() may take fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left. A call interrupted by a signal before it wrote anything is repeated.
void writeAll(int descriptor, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw Error(systemError("Cannot write the temporary audio file", errno));
        }
        bytes += written;
        size -= size_t(written);
    }
}

}  // namespace

StreamingAudioSourceFactory::StreamingAudioSourceFactory() : logger("StreamingAudioSourceFactory") {}

// Rounds up so that a full input step fits: 48000 Hz to 16000 Hz gives 16000 × 16384 / 48000 =
// 5461.33, so 5462 frames. The negated comparison also catches NaN (both rates zero), and the
// upper bound catches infinity (input rate zero). These give the largest uint64_t, which
// streamConvert() turns into an allocation error instead of casting an out-of-range double.
uint64_t StreamingAudioSourceFactory::outputFramesPerStep(double inputRate, double outputRate) {
    const double frames = std::ceil(outputRate * double(inputFrames) / inputRate);
    if (!(frames >= 0) || frames > double(std::numeric_limits<uint64_t>::max() / 2)) return std::numeric_limits<uint64_t>::max();
    return uint64_t(frames);
}

std::filesystem::path StreamingAudioSourceFactory::makeTemporaryURL() {
    return UserFolders::temporary() / ("sonvale-streaming-" + UUID::random().uuidString() + ".raw");
}

StreamingAudioSourceFactory::Result StreamingAudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                                      int targetSampleRate) const {
    // A steady clock, so a change of the system time cannot distort loadDuration, which covers
    // conversion, syncing and mapping.
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::filesystem::path> temporaryURL;
    // A source that cannot be made leaves nothing behind in the temporary folder.
    auto removePartialFile = [&] {
        if (!temporaryURL) return;
        std::error_code ignored;
        std::filesystem::remove(*temporaryURL, ignored);
    };
    try {
        auto audioFile = avf::AudioFile::openForReading(url);
        const avf::AudioFormat inputFormat = audioFile.processingFormat();
        const auto targetFormat =
            avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, double(targetSampleRate), 1, false);
        if (!targetFormat)
            throw StreamingAudioError::processingFailed("Unsupported target sample rate " +
                                                        std::to_string(targetSampleRate));
        // The same bound as every other conversion, before any buffer or file is made: a tiny
        // file declaring a rate of a few hertz would otherwise fill memory and disk.
        if (auto refusal = AudioConverter::expansionRefusal(inputFormat.sampleRate(), targetFormat->sampleRate()))
            throw StreamingAudioError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                        "; " + *refusal);

        const auto path = makeTemporaryURL();
        // O_EXCL makes the open fail if the name already exists, so no other file is overwritten.
        // Mode 0600 keeps the audio readable by its owner only, and O_CLOEXEC keeps the descriptor
        // out of programs started meanwhile.
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor < 0)
            throw StreamingAudioError::processingFailed("Failed to create temporary audio buffer at " + path.string());
        // Set only once the file has been created here, so removePartialFile() never deletes a
        // file that made the open fail.
        temporaryURL = path;
        // Lives inside the try block: when something below throws, unwinding closes the descriptor
        // before a handler removes the file.
        FileHandle handle(descriptor);

        auto converter = avf::AudioConverter::make(inputFormat, *targetFormat);
        if (!converter)
            throw StreamingAudioError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                        "; failed to create converter");
        logger.debug("Streaming conversion " + shortestString(inputFormat.sampleRate()) + "Hz×" +
                     std::to_string(inputFormat.channelCount()) + "ch → " + shortestString(targetFormat->sampleRate()) +
                     "Hz×" + std::to_string(targetFormat->channelCount()) + "ch");

        int64_t total = 0;
        try {
            total = streamConvert(audioFile, *converter, handle.descriptor());
        } catch (const std::exception& error) {
            logger.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            // Rethrown as it is; the outer handlers do the removal and decide whether the error
            // needs wrapping.
            throw;
        }
        // Syncing comes before closing because it needs the open descriptor, and it brings out
        // delayed write errors while they can still fail the whole call.
        handle.synchronize();
        handle.close();

        struct stat attributes {};
        if (::stat(path.c_str(), &attributes) != 0)
            throw Error(systemError("Cannot read the attributes of " + path.string(), errno));
        logger.debug("Streaming audio temp file size=" + std::to_string(attributes.st_size) + " bytes");
        logger.debug("Streaming audio total samples=" + std::to_string(total));

        DiskBackedAudioSampleSource source(MappedFile::map(path), path);
        // The source counts mapped bytes / 4, while total counts the frames written. A difference
        // is only logged, and readers go by the mapped count.
        if (source.sampleCount() != total)
            logger.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                           ", tracked=" + std::to_string(total) + "); continuing");
        const double loadDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return Result{std::move(source), loadDuration};
    } catch (const StreamingAudioError&) {
        // These errors already carry their final message and pass unchanged; the handler below
        // wraps the others, so callers see one error type.
        removePartialFile();
        throw;
    } catch (const std::exception& error) {
        const std::string text = std::string("Streaming audio source creation failed: ") + error.what();
        logger.error(text);
        removePartialFile();
        throw StreamingAudioError::processingFailed(text);
    }
}

int64_t StreamingAudioSourceFactory::streamConvert(avf::AudioFile& audioFile, avf::AudioConverter& converter,
                                                   int handle) const {
    // One input buffer serves all reads. The block hands the converter a pointer to it, so it has
    // to outlive the convert() calls below.
    auto input = avf::PCMBuffer::make(audioFile.processingFormat(), inputFrames);
    if (!input) throw StreamingAudioError::failedToAllocateBuffer("Input", inputFrames);
    const uint64_t computed = outputFramesPerStep(audioFile.processingFormat().sampleRate(),
                                                  converter.outputFormat().sampleRate());
    std::optional<avf::PCMBuffer> output;
    // Tested before the cast to 32 bits, which would otherwise cut a huge count down to a small,
    // wrong capacity. A small count is raised instead: 384000 Hz to 16000 Hz needs 683 frames and
    // gets 1024.
    if (computed <= std::numeric_limits<uint32_t>::max())
        output = avf::PCMBuffer::make(converter.outputFormat(),
                                      std::max(uint32_t(computed), uint32_t(minimumOutputFrames)));
    if (!output) throw StreamingAudioError::failedToAllocateBuffer("Output", computed);

    // Shared between this loop and the input block, which runs inside the converter's call.
    std::mutex endLock;  // guards inputEnded
    bool inputEnded = false;
    std::mutex errorLock;  // guards readError
    std::optional<std::string> readError;

    const avf::AudioConverterInputBlock block = [&](uint32_t, avf::AudioConverterInputStatus& status) -> const avf::PCMBuffer* {
        {
            // Once the end has been reported it stays reported, so the file is not read again
            // after its last frame or after a failed read.
            std::lock_guard lock(endLock);
            if (inputEnded) {
                status = avf::AudioConverterInputStatus::endOfStream;
                return nullptr;
            }
        }
        // The requested packet count is ignored; each call reads up to 16384 frames. A file of
        // 20000 frames gives 16384, then 3616, and the third call finds nothing left and reports
        // the end.
        const int64_t remaining = audioFile.length() - audioFile.framePosition();
        if (remaining > 0) {
            try {
                audioFile.read(*input, uint32_t(std::min<int64_t>(remaining, inputFrames)));
            } catch (const std::exception& error) {
                // The exception is kept as text instead of being thrown through the converter's
                // call. The zero length then makes the block report the end of the stream, and the
                // loop below raises the error once convert() returns.
                std::lock_guard lock(errorLock);
                readError = error.what();
                input->setFrameLength(0);
            }
        } else {
            input->setFrameLength(0);
        }
        if (input->frameLength() > 0) {
            status = avf::AudioConverterInputStatus::haveData;
            return &*input;
        }
        std::lock_guard lock(endLock);
        inputEnded = true;
        status = avf::AudioConverterInputStatus::endOfStream;
        return nullptr;
    };

    int64_t total = 0;
    while (true) {
        output->setFrameLength(0);
        const auto result = converter.convert(*output, block);
        if (result.status == avf::AudioConverterOutputStatus::error)
            throw StreamingAudioError::processingFailed(
                "Audio conversion failed: " + (result.error ? result.error->localizedDescription() : "Unknown error"));
        {
            // To the converter a failed read looks like a normal end of input. Without this test,
            // before the end-of-stream return, a truncated file would pass as a complete one.
            std::lock_guard lock(errorLock);
            if (readError) throw StreamingAudioError::processingFailed("Failed while reading audio: " + *readError);
        }
        const uint32_t frames = output->frameLength();
        if (frames > 0) {
            const float* const* channels = output->floatChannelData();
            if (!channels) throw StreamingAudioError::processingFailed("Missing channel data during conversion");
            // The target format has one channel, so channel 0 holds the whole output and the file
            // needs no interleaving.
            writeAll(handle, channels[0], size_t(frames) * sizeof(float));
            total += frames;
        }
        // Tested after the write, because the call that reports the end may also deliver the last
        // frames.
        if (result.status == avf::AudioConverterOutputStatus::endOfStream) return total;
    }
}

}  // namespace sonvale
