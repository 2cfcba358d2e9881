/*
 * Simulates an input engine whose audio thread is whichever thread calls deliver. Setters script
 * the formats and failures that the engine calls then report, all under one mutex. Buffers reach
 * the tap only between installTap and removeTap and while running, and the tap block is called
 * with the mutex released so that it can call back into the engine.
 */
#include "Platform/Audio/FakeAudioEngine.hpp"

namespace avf {

FakeAudioEngine::FakeAudioEngine() : defaultFormat_(AudioFormat::standard(48000, 1)) {}

void FakeAudioEngine::setInputDevice(std::optional<std::string> uid) {
    std::lock_guard lock(mutex_);
    device_ = uid;
    // The choice is recorded after the copy into device_, because the move empties the string.
    choices_.push_back(std::move(uid));
}

std::optional<std::string> FakeAudioEngine::inputDevice() const {
    std::lock_guard lock(mutex_);
    return device_;
}

std::optional<AudioFormat> FakeAudioEngine::inputFormat() {
    std::lock_guard lock(mutex_);
    if (unreachable_) throw AudioDeviceError("Cannot connect to the sound server: Connection refused");
    if (device_) {
        auto found = deviceFormats_.find(*device_);
        // An entry holding none is returned as it is, meaning that device has no input; only a UID
        // without an entry falls back to the default format.
        if (found != deviceFormats_.end()) return found->second;
    }
    return defaultFormat_;
}

void FakeAudioEngine::installTap(uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) {
    std::lock_guard lock(mutex_);
    tapBufferSize_ = bufferSize;
    tapFormat_ = format;
    block_ = std::move(block);
}

void FakeAudioEngine::removeTap() {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, which lets a running deliver lower its count. A block must not
    // call removeTap from inside deliver, as it would wait for itself.
    deliveryDone_.wait(lock, [this] { return deliveriesRunning_ == 0; });
    AudioTapBlock block = std::move(block_);
    block_ = nullptr;
    std::optional<PCMBuffer> tail = std::move(tail_);
    tail_.reset();
    lock.unlock();
    // The tail goes out after the last delivery and does not depend on running_, so it arrives
    // even when stop() came first.
    if (block && tail && tail->frameLength() > 0) block(*tail);
}

void FakeAudioEngine::start() {
    std::lock_guard lock(mutex_);
    // The reason is kept, so start() goes on throwing until failStart is given none; running_ is
    // left unchanged.
    if (startFailure_) throw AudioDeviceError(*startFailure_);
    running_ = true;
}

void FakeAudioEngine::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool FakeAudioEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void FakeAudioEngine::setDefaultFormat(std::optional<AudioFormat> format) {
    std::lock_guard lock(mutex_);
    defaultFormat_ = format;
}

void FakeAudioEngine::setDeviceFormat(const std::string& uid, std::optional<AudioFormat> format) {
    std::lock_guard lock(mutex_);
    deviceFormats_[uid] = format;
}

void FakeAudioEngine::failStart(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    startFailure_ = std::move(reason);
}

void FakeAudioEngine::setUnreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
}

bool FakeAudioEngine::deliver(const PCMBuffer& buffer) {
    AudioTapBlock block;
    {
        std::lock_guard lock(mutex_);
        if (!block_ || !running_) return false;
        block = block_;
        // Counting under the same lock that copies the block leaves no gap in which removeTap
        // could return while this delivery is still about to run.
        ++deliveriesRunning_;
    }
    block(buffer);
    {
        std::lock_guard lock(mutex_);
        --deliveriesRunning_;
    }
    deliveryDone_.notify_all();
    return true;
}

PCMBuffer FakeAudioEngine::makeBuffer(uint32_t frames, float value) const {
    std::optional<AudioFormat> format;
    {
        std::lock_guard lock(mutex_);
        // The tap's format outlives removeTap, so later buffers still use it until another tap is
        // installed.
        format = tapFormat_ ? tapFormat_ : defaultFormat_;
    }
    if (!format) format = AudioFormat::standard(48000, 1);
    auto buffer = PCMBuffer::make(*format, frames);
    buffer->setFrameLength(frames);
    float* const* channels = buffer->floatChannelData();
    for (uint32_t c = 0; c < format->bufferCount(); ++c) {
        for (uint32_t i = 0; i < frames * buffer->stride(); ++i) channels[c][i] = value;
    }
    return std::move(*buffer);
}

void FakeAudioEngine::setUndeliveredTail(std::optional<PCMBuffer> tail) {
    std::lock_guard lock(mutex_);
    tail_ = std::move(tail);
}

std::vector<std::optional<std::string>> FakeAudioEngine::deviceChoices() const {
    std::lock_guard lock(mutex_);
    return choices_;
}

uint32_t FakeAudioEngine::tapBufferSize() const {
    std::lock_guard lock(mutex_);
    return tapBufferSize_;
}

}  // namespace avf
