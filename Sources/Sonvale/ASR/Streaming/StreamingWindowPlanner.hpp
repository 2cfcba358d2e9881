#pragma once
// Where the streaming recogniser's windows fall, with no threads and no models: the 16 kHz
// samples still needed (from the next window's left edge to the newest sample), their
// position in the stream, and the next window's centre.
//
// A regular window spans its left context, its centre and its right context and waits until
// all of it has arrived; the windows of the final flush have no right context. After a
// window, the centre advances by the window's centre and audio before the next window's
// left edge is dropped, so the buffer never holds more than one window plus the newest input.
//
// A window that could not be transcribed keeps its audio: the next window's centre takes in
// the failed centre as well, once. Should that wider window fail too (or the failed window
// be the stream's last), the audio is given up and the stream moves on, so a recogniser that
// keeps failing cannot make the buffer grow without bound.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonvale {

struct StreamingWindow {
    std::vector<float> samples;
    /// Stream position (sample index) of the first sample.
    std::int64_t startSample = 0;
    /// Samples of the centre region: how far the stream moves on when the window is done.
    std::int64_t centreLength = 0;
    /// Only the flush window that reaches the end of the audio.
    bool isLastChunk = false;
};

class StreamingWindowPlanner {
public:
    StreamingWindowPlanner(std::int64_t chunkSamples, std::int64_t leftContextSamples,
                           std::int64_t rightContextSamples);

    void append(std::span<const float> samples);

    /// The next regular window, once all its audio has arrived.
    std::optional<StreamingWindow> nextWindow() const;
    /// The next window of the final flush (no right context), while audio remains.
    std::optional<StreamingWindow> nextFlushWindow() const;

    /// Moves the centre past the window and trims the buffer.
    void windowSucceeded(const StreamingWindow& window);
    /// Keeps the window's audio for the next window, or gives it up (see above).
    void windowFailed(const StreamingWindow& window);

    /// Forgets all audio and starts the stream's positions at zero.
    void reset();

    /// Samples received since construction or the last reset.
    std::int64_t totalReceived() const { return bufferStartIndex_ + std::int64_t(buffer_.size()); }
    std::int64_t nextWindowCenterStart() const { return nextWindowCenterStart_; }
    std::int64_t bufferStartIndex() const { return bufferStartIndex_; }
    std::size_t bufferedSamples() const { return buffer_.size(); }
    /// Samples of a failed centre that the next window takes in.
    std::int64_t carriedSamples() const { return carried_; }

private:
    std::optional<StreamingWindow> windowOver(std::int64_t start, std::int64_t end, std::int64_t centre,
                                              bool isLast) const;
    void advance(std::int64_t centreLength);

    std::int64_t chunk_;
    std::int64_t left_;
    std::int64_t right_;
    std::vector<float> buffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::int64_t carried_ = 0;
};

}  // namespace sonvale
