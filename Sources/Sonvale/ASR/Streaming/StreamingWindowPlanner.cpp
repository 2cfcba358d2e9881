/*
 * Cuts a growing stream of samples into overlapping windows, each centre starting where the last
 * finished one ended. Samples enter through append(); nextWindow() or nextFlushWindow() copies a
 * window out without changing the plan. The plan moves on through windowSucceeded() or
 * windowFailed(), so one of them must follow a window before the next is requested, or the same
 * stretch comes out again. Positions count from the stream's start and become buffer offsets by
 * subtracting bufferStartIndex_.
 */
#include "Sonvale/ASR/Streaming/StreamingWindowPlanner.hpp"

#include <algorithm>

namespace sonvale {

StreamingWindowPlanner::StreamingWindowPlanner(std::int64_t chunkSamples, std::int64_t leftContextSamples,
                                               std::int64_t rightContextSamples)
    // A negative context would start a window after its centre or end it before the centre's
    // end, while the centre still advances in full: the audio in between would never be heard.
    // Less than no context is no context.
    : chunk_(chunkSamples),
      left_(std::max<std::int64_t>(0, leftContextSamples)),
      right_(std::max<std::int64_t>(0, rightContextSamples)) {}

void StreamingWindowPlanner::append(std::span<const float> samples) {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
}

std::optional<StreamingWindow> StreamingWindowPlanner::windowOver(std::int64_t start, std::int64_t end,
                                                                  std::int64_t centre, bool isLast) const {
    const std::int64_t from = std::max<std::int64_t>(0, start - bufferStartIndex_);
    const std::int64_t to = end - bufferStartIndex_;
    // An empty range, or one reaching past the buffered samples, gives no window; the iterators
    // below rely on this check.
    if (to <= from || to > std::int64_t(buffer_.size())) return std::nullopt;
    StreamingWindow window;
    window.samples.assign(buffer_.begin() + from, buffer_.begin() + to);
    window.startSample = start;
    window.centreLength = centre;
    window.isLastChunk = isLast;
    return window;
}

std::optional<StreamingWindow> StreamingWindowPlanner::nextWindow() const {
    if (chunk_ <= 0) return std::nullopt;
    const std::int64_t centre = chunk_ + carried_;
    const std::int64_t end = nextWindowCenterStart_ + centre + right_;
    // With chunk 100, left 20 and right 10, the first window waits for 110 samples and covers 0 to
    // 110; after success the next covers 80 to 210.
    if (totalReceived() < end) return std::nullopt;
    return windowOver(std::max<std::int64_t>(0, nextWindowCenterStart_ - left_), end, centre, false);
}

std::optional<StreamingWindow> StreamingWindowPlanner::nextFlushWindow() const {
    const std::int64_t total = totalReceived();
    if (nextWindowCenterStart_ >= total) return std::nullopt;
    // A chunk of zero or less would never reach the end: the flush then takes the rest at once.
    const std::int64_t most = chunk_ > 0 ? chunk_ + carried_ : total;
    const std::int64_t centre = std::min(total - nextWindowCenterStart_, most);
    const std::int64_t end = nextWindowCenterStart_ + centre;
    return windowOver(std::max<std::int64_t>(0, nextWindowCenterStart_ - left_), end, centre, end >= total);
}

void StreamingWindowPlanner::advance(std::int64_t centreLength) {
    nextWindowCenterStart_ += centreLength;
    carried_ = 0;
    const std::int64_t keepFrom = std::max<std::int64_t>(0, nextWindowCenterStart_ - left_);
    const std::int64_t drop = keepFrom - bufferStartIndex_;
    // With left 20, a centre start moving to 100 drops the first 80 samples; one moving to 15
    // drops none, as the left context still reaches the stream's start.
    if (drop > 0 && drop <= std::int64_t(buffer_.size())) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

void StreamingWindowPlanner::windowSucceeded(const StreamingWindow& window) { advance(window.centreLength); }

void StreamingWindowPlanner::windowFailed(const StreamingWindow& window) {
    // The first failure leaves centre start and buffer alone, so a failed centre of 100 makes the
    // next one 200. A second failure finds carried_ set and gives up all 200.
    if (carried_ == 0 && !window.isLastChunk) {
        carried_ = window.centreLength;
        return;
    }
    advance(window.centreLength);
}

void StreamingWindowPlanner::reset() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    carried_ = 0;
}

}  // namespace sonvale
