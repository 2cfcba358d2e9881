// Whether the audio agrees with a proposed replacement, and the two text rules applied
// before a candidate is proposed at all.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonvale/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Far beyond any frame count, and small enough that a difference of two stays in range.
constexpr double frameIndexLimit = 4.0e18;

struct FrameWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;  // exclusive
};

// The span's frames widened by the margin on each side, clamped to the matrix. Every
// quotient is truncated toward zero. A frame duration that is not positive, or a time that
// gives no number, leaves no window (both scores are then minus infinity and the words stay)
// instead of converting a value that no integer holds.
FrameWindow frameWindow(const VocabularyRescorer::CTCMatchCandidate& candidate, std::size_t frameCount,
                        double frameDuration, double marginSeconds) {
    if (!(frameDuration > 0)) return {};
    const auto index = [&](double seconds) -> std::optional<std::int64_t> {
        const double quotient = seconds / frameDuration;
        if (std::isnan(quotient)) return std::nullopt;
        return static_cast<std::int64_t>(std::clamp(quotient, -frameIndexLimit, frameIndexLimit));
    };
    const auto margin = index(marginSeconds);
    const auto start = index(candidate.spanStartTime);
    const auto end = index(candidate.spanEndTime);
    if (!margin || !start || !end) return {};
    return FrameWindow{std::max<std::int64_t>(0, *start - *margin),
                       std::min<std::int64_t>(*end + *margin, static_cast<std::int64_t>(frameCount))};
}

// The first letter, mark or digit of `word` (empty when it holds none). A replaced span keeps
// its outer punctuation, so "(Kubecuttle" is capitalised as "Kubecuttle" is: the capital to
// carry over is that of the word, not of the mark in front of it.
std::string firstAlphanumeric(std::string_view word) {
    static const text::CharacterSet alphanumerics = text::CharacterSet::fromPattern("[\\p{L}\\p{M}\\p{N}]");
    for (std::string& character : text::Graphemes::split(word)) {
        const std::vector<char32_t> scalars = text::codePoints(character);
        if (!scalars.empty() && alphanumerics.contains(scalars.front())) return std::move(character);
    }
    return {};
}

// The first letter, mark or digit of the phrase's first word that holds one: a word of marks
// only in front ("- Cooper netties") stays a word of its own beside the term, and the capital
// to carry over is that of the first word with letters.
std::string firstAlphanumericOfPhrase(std::string_view phrase) {
    std::size_t begin = 0;
    while (begin < phrase.size()) {
        const std::size_t end = std::min(phrase.find(' ', begin), phrase.size());
        if (end > begin) {
            if (std::string character = firstAlphanumeric(phrase.substr(begin, end - begin)); !character.empty())
                return character;
        }
        begin = end + 1;
    }
    return {};
}

}  // namespace

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbFrames& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
    const FrameWindow window = frameWindow(candidate, logProbs.size(), frameDuration, marginSeconds);
    const auto spot = [&](const std::vector<std::int64_t>& tokens) {
        return CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, tokens, window.start, window.end);
    };
    const CtcDPAlgorithm::SpotResult termMatch = spot(candidate.vocabTokens);
    const float termScore = termMatch.score;
    // A completed reading of the term ends on the row after its last token's frame. A window
    // that holds none (every frame NaN or minus infinity, or ids the CTC output has no entry
    // for) reports the floor of an unread keyword at no frame: that floor divided by the
    // token count is no score, and set against the recognised words' own floor it would let
    // a term of more tokens win with nothing in the audio for it.
    const bool termRead = termMatch.endFrame > termMatch.startFrame;

    if (!ctcTokenizer) {
        if (debugMode)
            logger.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        return CTCMatchResult{false, minusInfinity, termScore, candidate.vocabTerm, "No tokenizer available"};
    }
    const std::vector<std::int64_t> spanTokens = ctcTokenizer->encode(candidate.originalPhrase);
    if (spanTokens.empty()) {
        if (debugMode) logger.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return CTCMatchResult{false, minusInfinity, termScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    }
    const float originalScore = spot(spanTokens).score;

    const auto tokenCount = static_cast<std::int64_t>(candidate.vocabTokens.size());
    const float boost = config.adaptiveCbw(cbw, tokenCount);
    const float boostedVocabScore = termScore + boost;
    // Strict: equal scores, and any comparison with NaN, keep the recognised words.
    const bool shouldReplace = termRead && originalScore < boostedVocabScore;
    const bool multiWord = candidate.spanLength >= 2;

    if (debugMode) {
        logger.debug(std::string(multiWord ? "  [MULTI] '" : "  '") + candidate.originalPhrase + "' vs '" +
                     candidate.vocabTerm + "' (sim=" + formatString("%.2f", candidate.similarity) +
                     ", span=" + std::to_string(candidate.spanLength) + ")");
        logger.debug("    TDT span: [" + formatString("%.2f", candidate.spanStartTime) + "-" +
                     formatString("%.2f", candidate.spanEndTime) + "s]");
        logger.debug("    CTC('" + candidate.originalPhrase + "'): " + formatString("%.2f", originalScore));
        const std::string boostText =
            config.useAdaptiveThresholds ? "adaptive=" + formatString("%.2f", boost) + " (base=" + shortestString(cbw) +
                                               ", tokens=" + std::to_string(tokenCount) + ")"
                                         : formatString("%.2f", cbw);
        logger.debug("    CTC('" + candidate.vocabTerm + "'): " + formatString("%.2f", termScore) + " + cbw=" +
                     boostText + " = " + formatString("%.2f", boostedVocabScore));
        logger.debug(shouldReplace ? "    -> REPLACE (vocab > original)" : "    -> KEEP (vocab <= original)");
    }

    // The comparison in the reason is the one that decided: ">" when the term won, "<=" when
    // the recognised words were kept.
    const std::string reason = std::string(multiWord ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
                               candidate.vocabTerm + "'=" + formatString("%.2f", boostedVocabScore) +
                               (shouldReplace ? " > '" : " <= '") + candidate.originalPhrase +
                               "'=" + formatString("%.2f", originalScore);
    // A term keeps the spaces it was typed with ("Kubernetes " in a JSON file), but they are
    // no part of its words: put in the transcript they would double the space after it, or
    // lead the text with one and hide the first letter from the capital carried over.
    const std::string_view termWords =
        text::trimming(std::string_view(candidate.vocabTerm), text::CharacterSet::whitespacesAndNewlines());
    return CTCMatchResult{shouldReplace, originalScore, boostedVocabScore,
                          preserveCapitalization(firstAlphanumericOfPhrase(candidate.originalPhrase), termWords),
                          reason};
}

VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(std::string_view normalizedWord,
                                                                            std::int64_t spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            std::string_view vocabTerm,
                                                                            float currentSimilarity) const {
    const auto& words = stopwords();
    if (spanLength <= 1) {
        if (words.contains(std::string(normalizedWord))) {
            if (debugMode)
                logger.debug("    [STOPWORD] '" + std::string(normalizedWord) +
                             "' is a stopword, skipping replacement with '" + std::string(vocabTerm) + "'");
            return StopwordDecision{true, currentSimilarity};
        }
        return StopwordDecision{false, currentSimilarity};
    }
    const bool holdsStopword =
        std::any_of(spanWords.begin(), spanWords.end(), [&](const std::string& word) { return words.contains(word); });
    if (!holdsStopword) return StopwordDecision{false, currentSimilarity};
    const float adjusted = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
    if (debugMode) {
        std::string span;
        for (const auto& word : spanWords) span += (span.empty() ? "" : " ") + word;
        logger.debug("    [STOPWORD] span '" + span + "' contains stopword, raising threshold to " +
                     formatString("%.2f", adjusted));
    }
    return StopwordDecision{false, adjusted};
}

float VocabularyRescorer::checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
    const auto wordLength = static_cast<std::int64_t>(text::Graphemes::count(normalizedWord));
    const auto termLength = text::Graphemes::count(vocabTerm);
    // An empty term gives an infinite (or NaN) ratio: the rule does not apply.
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    if (!(ratio < ContextBiasingConstants::lengthRatioThreshold) ||
        wordLength > ContextBiasingConstants::shortWordMaxLength)
        return minSimilarity;
    const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    if (debugMode && currentSimilarity >= minSimilarity)
        logger.debug("    [LENGTH] '" + std::string(normalizedWord) + "' too short (ratio=" + formatString("%.2f", ratio) +
                     "), raising threshold to " + formatString("%.2f", raised));
    return raised;
}

}  // namespace sonvale
