#pragma once
// A speech engine for tests, scripted through an EngineScript the test keeps: what loading
// does, what each transcription answers, and gates that hold loads and transcriptions until
// the test lets them go. It records every call, and how many transcriptions ran at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Quillora/Core/STT/STTEngine.hpp"
#include "Quillora/Core/STT/STTEngineManager.hpp"
#include "Quillora/Core/STT/STTError.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace quillora::fakes {

/// One scripted answer of transcribe().
struct EngineAnswer {
    EngineAnswer(std::string text = {}, std::optional<std::string> failure = std::nullopt, float confidence = 0.9f)
        : text(std::move(text)), failure(std::move(failure)), confidence(confidence) {}

    std::string text;
    std::optional<std::string> failure;  // thrown as sonvale::Error(failure) instead
    float confidence;
};

class EngineScript {
public:
    // What the engines do (set before use, or under lock() while they run).
    std::optional<std::string> loadFailure;   // load() throws sonvale::Error with this text
    std::vector<std::pair<double, bool>> loadProgress;  // reported by load() before its gate (fraction, downloading)
    std::deque<EngineAnswer> answers;          // taken in order; when empty: defaultAnswer
    EngineAnswer defaultAnswer{"hello world"};
    int loadPermits = -1;                      // loads that may pass the gate; -1: all
    int transcriptionPermits = -1;             // transcriptions that may pass the gate; -1: all

    // What happened.
    int enginesMade = 0;
    int loads = 0;
    int unloads = 0;
    int loadsWaiting = 0;                      // loads held at the gate now
    int transcriptionsEntered = 0;
    int transcriptionsFinished = 0;
    int transcriptionsWaiting = 0;             // transcriptions held at the gate now
    int running = 0;
    int maxRunning = 0;                        // most transcriptions inside at one time
    std::vector<int> runningAtUnload;          // transcriptions inside at each unload()
    std::vector<std::optional<std::string>> languages;  // requested, per transcription
    std::vector<std::vector<float>> audio;             // samples of channel 0, per transcription

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    void notify() { changed_.notify_all(); }

    /// Lets `count` more held transcriptions (or loads) through.
    void allowTranscriptions(int count) {
        {
            std::lock_guard guard(mutex_);
            transcriptionPermits = std::max(transcriptionPermits, 0) + count;
        }
        changed_.notify_all();
    }
    void allowLoads(int count) {
        {
            std::lock_guard guard(mutex_);
            loadPermits = std::max(loadPermits, 0) + count;
        }
        changed_.notify_all();
    }

    /// Waits until `done` (read under the lock) holds; false after a minute.
    template <typename Predicate>
    bool waitFor(Predicate done) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return done(*this); });
    }

private:
    friend class FakeSTTEngine;
    std::mutex mutex_;
    std::condition_variable changed_;
};

class FakeSTTEngine : public STTEngine {
public:
    explicit FakeSTTEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {
        auto guard = script_->lock();
        ++script_->enginesMade;
        serial_ = script_->enginesMade;
    }

    static STTEngineManager::EngineFactory factory(std::shared_ptr<EngineScript> script) {
        return [script] { return std::make_unique<FakeSTTEngine>(script); };
    }

    /// Which engine this is: 1 for the first one made from the script, and so on.
    int serial() const { return serial_; }

    std::string name() const override { return "Fake " + std::to_string(serial_); }
    std::vector<std::string> supportedLanguages() const override { return {"en"}; }
    bool isLoaded() const override { return loaded_; }

    void load(const STTModelConfig& config) override {
        if (config.progressHandler) {
            for (const auto& [fraction, downloading] : script_->loadProgress) config.progressHandler(fraction, downloading);
        }
        std::unique_lock guard(script_->mutex_);
        ++script_->loads;
        ++script_->loadsWaiting;
        script_->changed_.notify_all();
        script_->changed_.wait(guard, [&] { return script_->loadPermits != 0; });
        --script_->loadsWaiting;
        if (script_->loadPermits > 0) --script_->loadPermits;
        script_->changed_.notify_all();
        if (script_->loadFailure) throw sonvale::Error(*script_->loadFailure);
        loaded_ = true;
    }

    TranscriptionResult transcribe(const avf::PCMBuffer& audioBuffer,
                                   const std::optional<std::string>& language) override {
        if (!loaded_) throw STTError::engineNotLoaded();
        std::unique_lock guard(script_->mutex_);
        ++script_->transcriptionsEntered;
        ++script_->running;
        script_->maxRunning = std::max(script_->maxRunning, script_->running);
        script_->languages.push_back(language);
        script_->audio.push_back(audioBuffer.channelSamples(0));
        ++script_->transcriptionsWaiting;
        script_->changed_.notify_all();
        script_->changed_.wait(guard, [&] { return script_->transcriptionPermits != 0; });
        --script_->transcriptionsWaiting;
        if (script_->transcriptionPermits > 0) --script_->transcriptionPermits;
        EngineAnswer answer = script_->defaultAnswer;
        if (!script_->answers.empty()) {
            answer = script_->answers.front();
            script_->answers.pop_front();
        }
        --script_->running;
        ++script_->transcriptionsFinished;
        script_->changed_.notify_all();
        if (answer.failure) throw sonvale::Error(*answer.failure);
        TranscriptionResult result;
        result.text = answer.text;
        result.language = language.value_or("en");
        result.confidence = answer.confidence;
        return result;
    }

    void unload() override {
        auto guard = script_->lock();
        ++script_->unloads;
        script_->runningAtUnload.push_back(script_->running);
        loaded_ = false;
    }

private:
    std::shared_ptr<EngineScript> script_;
    int serial_ = 0;
    bool loaded_ = false;
};

}  // namespace quillora::fakes
