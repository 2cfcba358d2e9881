// The alternative pass: the transcript is walked word by word and each word asks the
// candidate matching which terms it resembles, alone or with up to three following words.

#include <algorithm>

#include "Platform/Text/Graphemes.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/RescoringPass.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

namespace {
// Following words handed to the candidate matching.
constexpr std::size_t maxFollowingWords = 3;
// Matches listed per word in the diagnostic line.
constexpr std::size_t listedMatches = 5;
}  // namespace

// Works in one walk over the words: the matches found for a word go through text checks, then a
// similarity threshold, and the survivors are handed to evaluateAndKeep together with the pass
// state. Nothing is decided in the loop itself; finish builds the output from that state after the
// last word. Without a started pass the result comes from unchanged.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const RescoreRequest& request) const {
    std::optional<rescoring::PassState> started = rescoring::startPass(*this, request);
    if (!started) return rescoring::unchanged(request);
    rescoring::PassState& state = *started;
    const std::size_t wordCount = state.words.size();
    if (debugMode) {
        logger.debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        rescoring::logPassHeader(*this, request, wordCount, true);
        logger.debug(std::string("Mode: ") + (useBKTree ? "BK-tree O(W \xC3\x97 log V)" : "Linear scan O(W \xC3\x97 V)"));
    }

    for (std::size_t position = 0; position < wordCount; ++position) {
        const std::string& word = state.normalizedWords[position];
        // A word that normalizes to nothing has no text to match, so it cannot begin a span.
        if (word.empty()) continue;
        std::vector<std::string> following;
        // The run stops at an empty word instead of skipping it, because a match's span length is
        // later counted in consecutive positions. For "new", "york", "", "city" at position 0 only
        // "york" is passed on; adding "city" would make a span of three cover the empty word and
        // miss "city".
        for (std::size_t next = position + 1; next < wordCount && following.size() < maxFollowingWords; ++next) {
            if (state.normalizedWords[next].empty()) break;
            following.push_back(state.normalizedWords[next]);
        }
        const std::vector<CandidateMatch> matches = findCandidateTermsForWord(word, following, request.minSimilarity);
        if (matches.empty()) continue;
        if (debugMode) {
            std::string listed;
            for (std::size_t i = 0; i < matches.size() && i < listedMatches; ++i) {
                if (i > 0) listed += ", ";
                listed += matches[i].term.text() + "(sim=" + formatString("%.2f", matches[i].similarity) +
                          ", span=" + std::to_string(matches[i].spanLength) + ")";
            }
            logger.debug("  '" + state.words[position].word + "' -> " + std::to_string(matches.size()) +
                         " candidates: " + listed);
        }

        for (const CandidateMatch& match : matches) {
            const CustomVocabularyTerm& term = match.term;
            // Length is counted in graphemes, not bytes, so an accented letter counts as one
            // towards the minimum.
            if (static_cast<std::int64_t>(text::Graphemes::count(term.text())) < vocabulary.minTermLength) continue;
            const std::vector<std::int64_t>* tokens = rescoring::termTokens(term);
            if (!tokens) continue;
            // The matching never proposes a span past the words it was given; stay inside anyway.
            const auto spanLength = static_cast<std::size_t>(std::max<std::int64_t>(1, match.spanLength));
            if (position + spanLength > wordCount) continue;
            const std::string normalizedSpan =
                spanLength == 1 ? word : rescoring::joined(state.normalizedWords, position, spanLength);
            const std::string normalizedTerm = normalizeForSimilarity(term.text());
            // The text already equals the term after normalization, so there is nothing to
            // replace.
            if (normalizedSpan == normalizedTerm) continue;
            // A span that already spells a vocabulary entry is left alone unless the spelling is
            // one of this term's own forms. Without this check, one correctly heard term could be
            // replaced by another that merely resembles it.
            if (state.vocabularySet.contains(normalizedSpan)) {
                const auto forms = buildNormalizedForms(term);
                const bool ownForm = std::any_of(forms.begin(), forms.end(),
                                                 [&](const NormalizedForm& form) { return form.normalized == normalizedSpan; });
                if (!ownForm) {
                    if (debugMode)
                        logger.debug("  Skipping '" + term.text() + "': phrase '" +
                                     rescoring::joined(state.words, position, spanLength) +
                                     "' matches another vocab term");
                    continue;
                }
            }
            // No threshold means the span is refused outright; a similarity exactly equal to the
            // threshold passes.
            const auto threshold = rescoring::spanThreshold(*this, state, position, spanLength, term,
                                                            match.similarity, request.minSimilarity);
            if (!threshold || match.similarity < *threshold) continue;
            if (rescoring::reachesIntoTermAsHeard(state, position, spanLength, normalizedTerm)) continue;
            // The loop goes on after a candidate is handed over, so one word can contribute
            // several terms and spans of different lengths, and later words can contribute spans
            // that overlap them.
            rescoring::evaluateAndKeep(
                *this, request, rescoring::spanCandidate(state, position, spanLength, term, *tokens, match.similarity),
                state);
        }
    }
    return rescoring::finish(*this, state);
}

}  // namespace sonvale
