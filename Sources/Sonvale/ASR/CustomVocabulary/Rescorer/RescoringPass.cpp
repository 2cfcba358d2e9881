/*
 * Holds the steps that both rescoring passes share, from the words of the token timings to the
 * final text. A pass starts with startPass, gives each span a threshold and a candidate, and lets
 * evaluateAndKeep queue those the audio supports. Nothing is rewritten while spans are being
 * scanned: accepted candidates wait in PassState::pending until finish hands them to
 * finalizeReplacements, which settles overlaps and edits modifiedWords. Word indices tie the steps
 * together, so words, normalizedWords and modifiedWords must keep the same length and order.
 */
#include "Sonvale/ASR/CustomVocabulary/Rescorer/RescoringPass.hpp"

#include <algorithm>

#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale::rescoring {

using Rescorer = VocabularyRescorer;

std::optional<PassState> startPass(const Rescorer& rescorer, const Rescorer::RescoreRequest& request) {
    PassState state;
    state.words = Rescorer::buildWordTimings(request.tokenTimings);
    if (state.words.empty() || request.logProbs.empty()) return std::nullopt;
    state.normalizedWords.reserve(state.words.size());
    // One entry is pushed for every word, even when a word of punctuation alone normalises to an
    // empty string; skipping it would shift the later indices away from `words`.
    for (const auto& word : state.words) state.normalizedWords.push_back(Rescorer::normalizeForSimilarity(word.word));
    state.modifiedWords = state.words;
    state.vocabularySet = rescorer.buildVocabularyNormalizedSet();
    return state;
}

Rescorer::RescoreOutput unchanged(const Rescorer::RescoreRequest& request) {
    return Rescorer::RescoreOutput{std::string(request.transcript), {}, false};
}

// Does not look at debugMode itself, so a caller that wants the flag respected tests it first.
void logPassHeader(const Rescorer& rescorer, const Rescorer::RescoreRequest& request, std::size_t wordCount,
                   bool withVocabularySize) {
    std::string counts = "Words: " + std::to_string(wordCount) + ", Frames: " + std::to_string(request.logProbs.size());
    if (withVocabularySize) counts += ", Vocab: " + std::to_string(rescorer.vocabulary.terms.size());
    rescorer.logger.debug(counts);
    rescorer.logger.debug("Frame duration: " + formatString("%.4f", request.frameDuration) + "s");
    rescorer.logger.debug("CBW: " + shortestString(request.cbw) + ", Margin: " + shortestString(request.marginSeconds) +
                          "s, MinSimilarity: " + shortestString(request.minSimilarity));
}

// A count that runs past the last word is cut short there, and a `first` past the end gives an
// empty string.
std::string joined(const std::vector<Rescorer::WordTiming>& words, std::size_t first, std::size_t count) {
    std::string text;
    for (std::size_t i = first; i < first + count && i < words.size(); ++i) {
        if (i > first) text += ' ';
        text += words[i].word;
    }
    return text;
}

std::string joined(const std::vector<std::string>& texts, std::size_t first, std::size_t count) {
    std::string text;
    for (std::size_t i = first; i < first + count && i < texts.size(); ++i) {
        if (i > first) text += ' ';
        text += texts[i];
    }
    return text;
}

// Counts the words of the term, then compares it with each run of that many transcript words that
// overlaps the span. The comparison is exact, so `normalizedTerm` must itself come from
// normalizeForSimilarity.
bool reachesIntoTermAsHeard(const PassState& state, std::size_t first, std::size_t length,
                            std::string_view normalizedTerm) {
    std::size_t termWords = 0;
    for (std::size_t i = 0; i < normalizedTerm.size(); ++i) {
        if (normalizedTerm[i] != ' ' && (i == 0 || normalizedTerm[i - 1] == ' ')) ++termWords;
    }
    const std::size_t wordCount = state.words.size();
    // These guards also protect the unsigned arithmetic below: a zero `length` at word 0 or a term
    // longer than the transcript would wrap around to a huge index.
    if (termWords == 0 || length == 0 || termWords > wordCount) return false;
    // Every run of the term's length that shares a word with the span.
    const std::size_t lowest = first + 1 > termWords ? first + 1 - termWords : 0;
    // The last start is the span's last word, or earlier if the run would pass the end. For a
    // two-word term and a span of words 3 and 4 in a ten-word transcript, the starts are 2 to 4;
    // with five words in all they stop at 3.
    const std::size_t highest = std::min(first + length - 1, wordCount - termWords);
    for (std::size_t start = lowest; start <= highest; ++start) {
        if (Rescorer::normalizeForSimilarity(joined(state.words, start, termWords)) == normalizedTerm) return true;
    }
    return false;
}

const std::vector<std::int64_t>* termTokens(const CustomVocabularyTerm& term) {
    const auto& tokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!tokens || tokens->empty()) return nullptr;
    return &*tokens;
}

// Needs `length` of at least 1 and a span inside the transcript, because the end time is read
// without a bounds check. With `first` 3 and `length` 2 the indices are 3 and 4, and the times run
// from the start of word 3 to the end of word 4.
Rescorer::CTCMatchCandidate spanCandidate(const PassState& state, std::size_t first, std::size_t length,
                                          const CustomVocabularyTerm& term, const std::vector<std::int64_t>& tokens,
                                          float similarity) {
    Rescorer::CTCMatchCandidate candidate;
    candidate.originalPhrase = joined(state.words, first, length);
    candidate.vocabTerm = term.text();
    candidate.vocabTokens = tokens;
    candidate.similarity = similarity;
    candidate.spanLength = static_cast<std::int64_t>(length);
    for (std::size_t i = first; i < first + length; ++i) candidate.spanIndices.push_back(static_cast<std::int64_t>(i));
    candidate.spanStartTime = state.words[first].startTime;
    candidate.spanEndTime = state.words[first + length - 1].endTime;
    return candidate;
}

std::optional<float> spanThreshold(const Rescorer& rescorer, const PassState& state, std::size_t first,
                                   std::size_t length, const CustomVocabularyTerm& term, float similarity,
                                   float minSimilarity) {
    const std::string& word = state.normalizedWords[first];
    if (length == 1) {
        // Only this one-word branch uses `similarity`; a longer span's threshold does not depend
        // on it.
        const float threshold = rescorer.checkLengthRatioRules(word, term.text(), similarity, minSimilarity);
        if (rescorer.checkStopwordRules(word, 1, {word}, term.text(), threshold).shouldSkip) return std::nullopt;
        return threshold;
    }
    const auto begin = state.normalizedWords.begin() + static_cast<std::ptrdiff_t>(first);
    const std::vector<std::string> spanWords(begin, begin + static_cast<std::ptrdiff_t>(length));
    // The floor is the larger of the caller's minimum and minSpanSimilarity: 0.5 is raised to
    // 0.55, while 0.7 stays. Only the adjusted similarity is taken from the decision, so this
    // branch never returns none.
    return rescorer
        .checkStopwordRules(word, static_cast<std::int64_t>(length), spanWords, term.text(),
                            std::max(minSimilarity, Rescorer::minSpanSimilarity))
        .adjustedMinSimilarity;
}

void evaluateAndKeep(const Rescorer& rescorer, const Rescorer::RescoreRequest& request,
                     Rescorer::CTCMatchCandidate candidate, PassState& state) {
    Rescorer::CTCMatchResult result = rescorer.evaluateCTCMatch(candidate, request.logProbs, request.frameDuration,
                                                                request.cbw, request.marginSeconds);
    if (!result.shouldReplace) return;
    // Read before `candidate` is moved into the pending entry.
    const float similarity = candidate.similarity;
    state.pending.push_back(Rescorer::PendingReplacement{std::move(candidate), std::move(result), similarity});
}

// Moves `pending` out of the state, so it is called once, after the last evaluateAndKeep.
Rescorer::RescoreOutput finish(const Rescorer& rescorer, PassState& state) {
    return rescorer.finalizeReplacements(std::move(state.pending), state.modifiedWords, state.replacedIndices,
                                         state.replacements);
}

}  // namespace sonvale::rescoring

namespace sonvale {

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const RescoreRequest& request) const {
    // The flag alone decides, not whether `bkTree` is set.
    return useBKTree ? rescoreWithConstrainedCTCWordCentric(request) : rescoreWithConstrainedCTCTermCentric(request);
}

// Works greedily: after sorting, each replacement is applied if all its words are still free and
// dropped whole otherwise. If word 3 alone and words 2 and 3 together are both pending, word 3 is
// applied first and the pair is dropped, which leaves word 2 free for another span.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    std::vector<PendingReplacement> pendingReplacements, std::vector<WordTiming>& modifiedWords,
    std::set<std::int64_t>& replacedIndices, std::vector<RescoringResult>& replacements) const {
    // Shorter spans first: a word the recogniser nearly got right is not swallowed by a longer
    // span around it. Among equal lengths the closer text wins; full ties keep scan order.
    std::stable_sort(pendingReplacements.begin(), pendingReplacements.end(),
                     [](const PendingReplacement& a, const PendingReplacement& b) {
                         if (a.candidate.spanLength != b.candidate.spanLength)
                             return a.candidate.spanLength < b.candidate.spanLength;
                         return a.similarity > b.similarity;
                     });
    const auto wordCount = static_cast<std::int64_t>(modifiedWords.size());
    for (const PendingReplacement& pending : pendingReplacements) {
        const auto& indices = pending.candidate.spanIndices;
        // Checked at each turn because `replacedIndices` grows as the loop runs. The explicit
        // empty test is needed: all_of is true for an empty range, and front() below requires an
        // element.
        const bool usable = !indices.empty() && std::all_of(indices.begin(), indices.end(), [&](std::int64_t index) {
            return index >= 0 && index < wordCount && !replacedIndices.contains(index);
        });
        if (!usable) continue;
        std::vector<std::string> spanWords;
        for (std::int64_t index : indices) spanWords.push_back(modifiedWords[static_cast<std::size_t>(index)].word);
        // The first word's slot takes the whole replacement, with the punctuation found at the
        // span's edges.
        modifiedWords[static_cast<std::size_t>(indices.front())].word =
            keepingOuterPunctuation(spanWords, pending.result.replacement);
        // The other slots are blanked, not erased, so indices held by later pending entries still
        // name the same words. A span of words 4 and 5 leaves text in 4, nothing in 5, and word 6
        // stays at 6.
        for (std::size_t i = 1; i < indices.size(); ++i) modifiedWords[static_cast<std::size_t>(indices[i])].word.clear();
        replacedIndices.insert(indices.begin(), indices.end());
        // Records the replacement as the evaluation gave it, without the outer punctuation added
        // to the text.
        replacements.push_back(RescoringResult{pending.candidate.originalPhrase, pending.result.originalScore,
                                               pending.result.replacement, pending.result.boostedVocabScore, true,
                                               pending.result.reason});
    }
    std::string text;
    for (const WordTiming& word : modifiedWords) {
        // Blanked slots are passed over, otherwise each would leave a doubled space.
        if (word.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += word.word;
    }
    if (debugMode) {
        logger.debug("Final: " + text);
        logger.debug("Replacements: " + std::to_string(replacements.size()));
        logger.debug(std::string(43, '='));
    }
    return RescoreOutput{std::move(text), replacements, !replacements.empty()};
}

}  // namespace sonvale
