/*
 * Turns a transcript and its audio into a rescored text. make wires a spotter, a rescorer and the
 * size-dependent thresholds into one immutable object. The two public entry points, one for whole
 * results and one for streaming windows, return early when there are no token timings and
 * otherwise share rescoreTranscript, which runs the spotter for log-probabilities and feeds them
 * to the rescorer. They differ in how they report: a full result with term lists, or just the new
 * text.
 */
#include "Sonvale/ASR/CustomVocabulary/Boosting/CtcVocabularyBooster.hpp"

#include <algorithm>
#include <utility>

namespace sonvale {

std::shared_ptr<const CtcVocabularyBooster> CtcVocabularyBooster::make(
    CustomVocabularyContext vocabulary, const CtcModels& ctcModels, std::optional<VocabularyRescorer::Config> config) {
    // The blank id is the vocabulary's size, the id right after the pieces when these are numbered
    // from 0: 1024 pieces give blank id 1024.
    auto spotter =
        std::make_shared<const CtcKeywordSpotter>(ctcModels, static_cast<std::int64_t>(ctcModels.vocabulary.size()));
    // The size must be read before `vocabulary` is moved into the rescorer below. Ten terms give
    // similarity 0.5 and boost 3.0, eleven give 0.6 and 2.5.
    const auto sizeConfig =
        ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary.terms.size()));
    VocabularyRescorer rescorer =
        VocabularyRescorer::create(spotter, std::move(vocabulary), config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                   CtcModels::defaultCacheDirectory(ctcModels.variant));
    // The constructor is private, which std::make_shared could not call, hence the plain `new`.
    return std::shared_ptr<const CtcVocabularyBooster>(
        new CtcVocabularyBooster(std::move(spotter), std::move(rescorer), sizeConfig));
}

CtcVocabularyBooster::CtcVocabularyBooster(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                           VocabularyRescorer rescorer,
                                           ContextBiasingConstants::VocabSizeConfig vocabSizeConfig)
    : spotter_(std::move(spotter)), rescorer_(std::move(rescorer)), vocabSizeConfig_(vocabSizeConfig) {}

float CtcVocabularyBooster::minSimilarity() const {
    // A vocabulary can only tighten the size-dependent threshold: its own 0.52 wins over 0.5 with
    // three terms but gives way to 0.6 with eleven.
    return std::max(customVocabulary().minSimilarity, vocabSizeConfig_.minSimilarity);
}

bool CtcVocabularyBooster::isLargeVocabulary() const {
    // The same strict comparison as in rescorerConfig, so this flag and the thresholds switch
    // together at the eleventh term.
    return static_cast<std::int64_t>(customVocabulary().terms.size()) > ContextBiasingConstants::largeVocabThreshold;
}

std::optional<VocabularyRescorer::RescoreOutput> CtcVocabularyBooster::rescoreTranscript(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> audioSamples,
    const AppLogger& logger) const {
    // The spotter's own default floor applies: its detections are not used here, only the
    // log-probabilities the rescorer scores spans in.
    const SpotKeywordsResult spotted = spotter_->spotKeywordsWithLogProbs(audioSamples, customVocabulary());
    if (spotted.logProbs.empty()) {
        logger.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    // The frame duration comes from the same spotting run as the log-probabilities, so that frame
    // indices and token times share one scale.
    return rescorer_.ctcTokenRescore({.transcript = text,
                                      .tokenTimings = tokenTimings,
                                      .logProbs = spotted.logProbs,
                                      .frameDuration = spotted.frameDuration,
                                      .cbw = vocabSizeConfig_.cbw,
                                      .marginSeconds = ContextBiasingConstants::defaultMarginSeconds,
                                      .minSimilarity = minSimilarity()});
}

ASRResult CtcVocabularyBooster::rescore(const ASRResult& result, std::span<const float> audioSamples) const {
    if (!result.tokenTimings || result.tokenTimings->empty()) return result;
    const auto output = rescoreTranscript(result.text, *result.tokenTimings, audioSamples, batchLogger_);
    if (!output || !output->wasModified) return result;
    std::vector<std::string> detected;
    std::vector<std::string> applied;
    for (const auto& replacement : output->replacements) {
        // A replacement without a word enters neither list; one with a word counts as detected,
        // and as applied only if it was carried out. Three with words, two of them carried out,
        // give three detected and two applied.
        if (!replacement.replacementWord) continue;
        detected.push_back(*replacement.replacementWord);
        if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
    }
    batchLogger_.info("Vocabulary rescoring applied " + std::to_string(applied.size()) + " replacement(s)");
    // An empty list is passed on as no list at all. The emptiness test runs before the move, since
    // a conditional evaluates its condition first.
    return result.withRescoring(output->text, detected.empty() ? std::nullopt : std::optional(std::move(detected)),
                                applied.empty() ? std::nullopt : std::optional(std::move(applied)));
}

std::optional<std::string> CtcVocabularyBooster::rescoreWindow(const std::string& text,
                                                               const std::vector<TokenTiming>& tokenTimings,
                                                               std::span<const float> windowSamples) const {
    if (tokenTimings.empty()) return std::nullopt;
    auto output = rescoreTranscript(text, tokenTimings, windowSamples, streamingLogger_);
    if (!output || !output->wasModified) return std::nullopt;
    streamingLogger_.info("Vocabulary rescoring applied " + std::to_string(output->replacements.size()) +
                          " replacement(s) in streaming chunk");
    for (const auto& replacement : output->replacements) {
        if (!replacement.shouldReplace) continue;
        streamingLogger_.debug("  '" + replacement.originalWord + "' \u2192 '" +
                               replacement.replacementWord.value_or("") + "'");
    }
    // A member of a local is not moved implicitly on return; without std::move the text would be
    // copied.
    return std::move(output->text);
}

}  // namespace sonvale
