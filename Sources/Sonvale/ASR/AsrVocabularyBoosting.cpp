// AsrManager's side of custom-vocabulary boosting: the booster it holds and the step the
// transcription path runs on every result while one is installed.

#include <exception>
#include <string>

#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"

namespace sonvale {

// Wraps the window in a temporary ASRResult so that rescore can treat it like a whole
// transcription. Only the text comes back: nullopt means it is unchanged, and timings that rescore
// may have altered are dropped.
std::optional<std::string> VocabularyBoosting::rescoreWindow(const std::string& text,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             std::span<const float> windowSamples) const {
    ASRResult window;
    window.text = text;
    // The cast keeps the division in floating point: at 16 kHz, 24000 samples give 1.5 seconds.
    window.duration = static_cast<double>(windowSamples.size()) / ASRConstants::sampleRate;
    window.tokenTimings = tokenTimings;
    ASRResult rescored = rescore(window, windowSamples);
    if (rescored.text == text) return std::nullopt;
    return std::move(rescored.text);
}

void AsrManager::setVocabularyBoosting(std::shared_ptr<const VocabularyBoosting> booster) {
    std::lock_guard lock(modelsMutex_);
    vocabularyBooster_ = std::move(booster);
}

void AsrManager::disableVocabularyBoosting() {
    {
        // The inner scope releases modelsMutex_ before the log call.
        std::lock_guard lock(modelsMutex_);
        vocabularyBooster_.reset();
    }
    logger_.info("Vocabulary boosting disabled");
}

bool AsrManager::isVocabularyBoostingEnabled() const {
    std::lock_guard lock(modelsMutex_);
    return vocabularyBooster_ != nullptr;
}

ASRResult AsrManager::applyVocabularyRescoring(const ASRResult& result, std::span<const float> audioSamples) const {
    // Taken once: a reconfiguration meanwhile does not change a rescoring under way.
    std::shared_ptr<const VocabularyBoosting> booster;
    {
        std::lock_guard lock(modelsMutex_);
        booster = vocabularyBooster_;
    }
    // Without a booster, or with timings absent or empty, the result passes through unchanged.
    if (!booster || !result.tokenTimings || result.tokenTimings->empty()) return result;
    try {
        // Runs without modelsMutex_, so installing or disabling a booster need not wait for it;
        // the local shared_ptr keeps this booster alive meanwhile.
        return booster->rescore(result, audioSamples);
    } catch (const std::exception& error) {
        // A failed rescoring costs only the boost: the caller still gets the unmodified
        // transcription.
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return result;
    }
}

}  // namespace sonvale
