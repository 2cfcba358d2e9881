#include "Platform/Audio/MpegDecoder.hpp"

#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "Platform/Audio/AudioError.hpp"

namespace avf {
namespace {

// Bytes asked of the library per call: whole frames of one or two float channels.
constexpr size_t readPiece = size_t(1) << 20;

// The stream read with pread at a position of its own: the descriptor shares its file offset
// with the copy the file library holds, which must not move under it.
ssize_t readStream(void* self, void* destination, size_t count) {
    auto& stream = *static_cast<MpegDecoder::Stream*>(self);
    ssize_t got;
    do {
        got = ::pread(stream.descriptor, destination, count, stream.position);
    } while (got < 0 && errno == EINTR);
    if (got > 0) stream.position += got;
    return got;
}

off_t seekStream(void* self, off_t offset, int whence) {
    auto& stream = *static_cast<MpegDecoder::Stream*>(self);
    off_t base = 0;
    if (whence == SEEK_CUR) base = stream.position;
    if (whence == SEEK_END) {
        struct stat status {};
        if (::fstat(stream.descriptor, &status) != 0) return -1;
        base = status.st_size;
    }
    if (base < 0 || offset < -base) return -1;
    stream.position = base + offset;
    return stream.position;
}

}  // namespace

MpegDecoder::MpegDecoder(int descriptor, const std::string& failurePrefix) : stream_{descriptor, 0} {
    int error = MPG123_OK;
    handle_ = mpg123_new(nullptr, &error);
    if (!handle_)
        throw AudioError(AudioError::Code::fileOpenFailed, failurePrefix + mpg123_plain_strerror(error));
    auto fail = [&](const std::string& what) {
        const std::string reason = what + ": " + lastError();
        mpg123_delete(handle_);
        handle_ = nullptr;
        throw AudioError(AudioError::Code::fileOpenFailed, failurePrefix + reason);
    };
    // Float output at whatever rate and channel count the stream has.
    mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT, 0.0);
    mpg123_format_none(handle_);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_replace_reader_handle(handle_, &readStream, &seekStream, nullptr) != MPG123_OK ||
        mpg123_open_handle(handle_, &stream_) != MPG123_OK)
        fail("cannot open the MPEG stream");
    int encoding = 0;
    if (mpg123_getformat(handle_, &sampleRate_, &channels_, &encoding) != MPG123_OK) fail("no MPEG audio frame");
    if (encoding != MPG123_ENC_FLOAT_32 || channels_ < 1) fail("no float output for this stream");
    // Later frames of another rate or channel count (a spliced stream) come out in the first
    // frame's format, so every frame of the file has the one format the reader announced.
    mpg123_format_none(handle_);
    mpg123_format(handle_, sampleRate_, channels_, MPG123_ENC_FLOAT_32);
    if (mpg123_scan(handle_) != MPG123_OK) fail("cannot scan the MPEG stream");
    const off_t length = mpg123_length(handle_);
    if (length < 0) fail("the length of the MPEG stream is unknown");
    frames_ = int64_t(length);
    if (mpg123_seek(handle_, 0, SEEK_SET) < 0) fail("cannot go back to the start of the MPEG stream");
}

MpegDecoder::~MpegDecoder() {
    if (!handle_) return;
    mpg123_close(handle_);
    mpg123_delete(handle_);
}

std::string MpegDecoder::lastError() const {
    const char* text = handle_ ? mpg123_strerror(handle_) : nullptr;
    return text ? text : "unknown error";
}

int64_t MpegDecoder::read(float* interleaved, int64_t frames) {
    const size_t frameBytes = size_t(channels_) * sizeof(float);
    auto* out = reinterpret_cast<unsigned char*>(interleaved);
    const size_t wanted = size_t(std::max<int64_t>(frames, 0)) * frameBytes;
    size_t filled = 0;
    while (filled < wanted) {
        size_t done = 0;
        const int status = mpg123_read(handle_, out + filled, std::min(wanted - filled, readPiece), &done);
        filled += done;
        if (status == MPG123_DONE) break;
        if (status == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(handle_, &rate, &channels, &encoding);
            if (rate != sampleRate_ || channels != channels_ || encoding != MPG123_ENC_FLOAT_32)
                throw AudioError(AudioError::Code::fileReadFailed, "the MPEG stream changes its format");
            continue;
        }
        if (status != MPG123_OK) throw AudioError(AudioError::Code::fileReadFailed, lastError());
        if (done == 0) break;
    }
    // Every request was a whole number of frames, so the library filled whole frames.
    return int64_t(filled / frameBytes);
}

void MpegDecoder::seek(int64_t frame) {
    if (mpg123_seek(handle_, off_t(std::clamp<int64_t>(frame, 0, frames_)), SEEK_SET) < 0)
        throw AudioError(AudioError::Code::fileReadFailed, lastError());
}

}  // namespace avf
