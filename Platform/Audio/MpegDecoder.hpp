#pragma once
// Decodes an MPEG audio file (MP3, MP2) with libmpg123, for the audio file reader.
//
// The file library decodes MPEG audio too, but takes the length from the stream's first frame
// when no Xing or LAME header gives it (a stream saved from a pipe, a radio recording, many
// variable-bitrate encoders) and then stops every read at that guess: a file starting loud and
// going quiet was read as a small part of itself, the rest silently dropped. Here the whole
// stream is scanned once at opening, so the length is the true frame count and reads go on to
// the end of the stream.

#include <cstdint>
#include <string>

struct mpg123_handle_struct;

namespace avf {

class MpegDecoder {
public:
    /// Opens the stream on `descriptor` (which stays the caller's to close) for decoding to
    /// interleaved 32-bit floats at the stream's rate and channel count. Throws
    /// AudioError(fileOpenFailed) with `failurePrefix` before the reason when the stream cannot
    /// be decoded or scanned.
    MpegDecoder(int descriptor, const std::string& failurePrefix);
    ~MpegDecoder();
    MpegDecoder(const MpegDecoder&) = delete;
    MpegDecoder& operator=(const MpegDecoder&) = delete;

    long sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    /// The stream's frames, as counted by scanning it whole.
    int64_t frames() const { return frames_; }

    /// Decodes up to `frames` frames into `interleaved` (room for frames × channels floats);
    /// returns the frames decoded, fewer only at the end of the stream. Throws
    /// AudioError(fileReadFailed) when decoding fails or the stream changes its format.
    int64_t read(float* interleaved, int64_t frames);
    /// Moves to `frame` (within [0, frames()]). Throws AudioError(fileReadFailed).
    void seek(int64_t frame);

    /// Where the decoder reads the file.
    struct Stream {
        int descriptor;
        int64_t position;
    };

private:
    std::string lastError() const;

    Stream stream_;
    mpg123_handle_struct* handle_ = nullptr;
    long sampleRate_ = 0;
    int channels_ = 0;
    int64_t frames_ = 0;
};

}  // namespace avf
