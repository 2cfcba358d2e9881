/*
 * Both overloads take the same steps: they build one booster from the vocabulary and the CTC
 * models, hand it to the batch or the streaming manager, and log its term count. They differ in
 * the manager's setter and the log category.
 */
#include "Sonvale/ASR/CustomVocabulary/Boosting/ConfigureVocabularyBoosting.hpp"

#include <string>
#include <utility>

#include "Sonvale/ASR/CustomVocabulary/Boosting/CtcVocabularyBooster.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

namespace {

void logConfigured(const char* category, const CtcVocabularyBooster& booster) {
    AppLogger(category).info("Vocabulary boosting configured with " +
                             std::to_string(booster.customVocabulary().terms.size()) +
                             " terms (isLargeVocab: " + (booster.isLargeVocabulary() ? "true" : "false") + ")");
}

}  // namespace

void configureVocabularyBoosting(AsrManager& manager, CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                 std::optional<VocabularyRescorer::Config> config) {
    auto booster = CtcVocabularyBooster::make(std::move(vocabulary), ctcModels, config);
    manager.setVocabularyBoosting(booster);
    // The term count is read back from the booster because `vocabulary` was moved into make and no
    // longer holds the terms.
    logConfigured("ASR", *booster);
}

void configureVocabularyBoosting(StreamingAsrManager& manager, CustomVocabularyContext vocabulary,
                                 const CtcModels& ctcModels, std::optional<VocabularyRescorer::Config> config) {
    auto booster = CtcVocabularyBooster::make(std::move(vocabulary), ctcModels, config);
    manager.configureVocabularyBoosting(booster);
    // Logged last, so the line appears only once the booster was made and the manager's call
    // returned.
    logConfigured("StreamingASR", *booster);
}

}  // namespace sonvale
