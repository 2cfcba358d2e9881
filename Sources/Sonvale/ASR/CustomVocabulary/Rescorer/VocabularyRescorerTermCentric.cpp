// The default pass: every vocabulary term slides over the transcript, as a phrase over spans
// of words and as a single word (alone or as a compound of up to three recognised words).

#include <algorithm>

#include "Platform/Text/Graphemes.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/RescoringPass.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace sonvale {

namespace {

using rescoring::PassState;
using Form = VocabularyRescorer::NormalizedForm;

// The largest similarity of `text` to any of the forms, 0 when there are none.
float bestSimilarity(std::string_view text, const std::vector<const Form*>& forms) {
    float best = 0;
    for (const Form* form : forms) best = std::max(best, VocabularyRescorer::stringSimilarity(text, form->normalized));
    return best;
}

// Whether a neighbouring word alone already reads as the term: it is not glued into a compound.
bool resemblesTerm(std::string_view word, const std::vector<const Form*>& forms) {
    return std::any_of(forms.begin(), forms.end(), [&](const Form* form) {
        return VocabularyRescorer::stringSimilarity(word, form->normalized) >=
               VocabularyRescorer::compoundNeighbourSimilarity;
    });
}

}  // namespace

// Works through the vocabulary term by term while one PassState gathers the outcome. For each
// term, spans of words are compared with its forms of two or more words, then single words and
// glued compounds with its one-word forms. Both routes end in evaluateAndKeep, and finish builds
// the output from the state. When startPass gives no state, the request comes back through
// unchanged.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const RescoreRequest& request) const {
    std::optional<PassState> started = rescoring::startPass(*this, request);
    if (!started) return rescoring::unchanged(request);
    PassState& state = *started;
    const std::size_t wordCount = state.words.size();
    if (debugMode) {
        logger.debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        rescoring::logPassHeader(*this, request, wordCount, false);
    }

    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        // Counted on the term as written, before normalization. The same count later decides how
        // many words may be glued together for this term.
        const auto termLength = static_cast<std::int64_t>(text::Graphemes::count(term.text()));
        if (termLength < vocabulary.minTermLength) {
            if (debugMode)
                logger.debug("  Skipping '" + term.text() + "': too short (" + std::to_string(termLength) + " < " +
                             std::to_string(vocabulary.minTermLength) + " chars)");
            continue;
        }
        const std::vector<std::int64_t>* tokens = rescoring::termTokens(term);
        if (!tokens) continue;
        // The two pointer lists below point into this vector, so it must neither change nor go out
        // of scope while they are in use.
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        if (forms.empty()) continue;
        // Only the term's own spelling counts as already right and is passed over. A text equal to
        // another of its forms is still scored, so that it can be replaced by the term.
        const std::string normalizedTerm = normalizeForSimilarity(term.text());
        std::unordered_set<std::string> formSet;
        std::vector<const Form*> singleWordForms;
        std::vector<const Form*> multiWordForms;
        for (const Form& form : forms) {
            formSet.insert(form.normalized);
            (form.wordCount >= 2 ? multiWordForms : singleWordForms).push_back(&form);
        }
        // A text that is another term (or its alias) belongs to that term.
        const auto isAnotherTerm = [&](const std::string& normalized) {
            // The second test lets through a text that is also a form of this term, even if
            // another term shares it.
            return state.vocabularySet.contains(normalized) && !formSet.contains(normalized);
        };

        if (!multiWordForms.empty()) {
            // Spans from the shortest form's length up to one word longer than the longest
            // form, and never longer than four words.
            std::int64_t fewest = multiWordForms.front()->wordCount;
            std::int64_t most = fewest;
            for (const Form* form : multiWordForms) {
                fewest = std::min(fewest, form->wordCount);
                most = std::max(most, form->wordCount);
            }
            // Forms of two and three words in a ten-word transcript give lengths 2 to 4. In a
            // one-word transcript the longest length is 1, below the shortest, so the loop does
            // not run.
            const std::int64_t shortest = std::max<std::int64_t>(2, fewest);
            const std::int64_t longest =
                std::min({maxSpanWords, most + 1, static_cast<std::int64_t>(wordCount)});
            for (std::int64_t length = shortest; length <= longest; ++length) {
                const auto spanLength = static_cast<std::size_t>(length);
                // Spans overlap: five words give spans of three at starts 0, 1 and 2.
                for (std::size_t start = 0; start + spanLength <= wordCount; ++start) {
                    const std::string phrase = rescoring::joined(state.words, start, spanLength);
                    const std::string normalizedPhrase = normalizeForSimilarity(phrase);
                    if (normalizedPhrase.empty() || normalizedPhrase == normalizedTerm) continue;
                    const float similarity = bestSimilarity(normalizedPhrase, multiWordForms);
                    if (isAnotherTerm(normalizedPhrase)) {
                        if (debugMode)
                            logger.debug("  [MULTI] Skipping '" + term.text() + "': phrase '" + phrase +
                                         "' matches another vocab term");
                        continue;
                    }
                    // The stricter minimum holds, so a request below minSpanSimilarity does not
                    // loosen phrase matching.
                    if (similarity < std::max(request.minSimilarity, minSpanSimilarity)) continue;
                    if (rescoring::reachesIntoTermAsHeard(state, start, spanLength, normalizedTerm)) continue;
                    rescoring::evaluateAndKeep(
                        *this, request, rescoring::spanCandidate(state, start, spanLength, term, *tokens, similarity),
                        state);
                }
            }
        }

        // A term can have forms of both kinds, in which case it goes through both routes; one with
        // phrase forms only is done here.
        if (singleWordForms.empty()) continue;
        for (std::size_t position = 0; position < wordCount; ++position) {
            // Shares its index with state.words, so the two lists must stay aligned.
            const std::string& word = state.normalizedWords[position];
            if (word.empty() || word == normalizedTerm) continue;
            if (isAnotherTerm(word)) {
                if (debugMode)
                    logger.debug("  Skipping '" + term.text() + "': word '" + state.words[position].word +
                                 "' matches another vocab term");
                continue;
            }
            // The word alone sets the mark. A compound must score strictly higher to replace it,
            // so a tie keeps fewer words: with 0.60 alone, 0.90 for two and 0.90 for three, the
            // span stays at two.
            float best = bestSimilarity(word, singleWordForms);
            std::size_t spanLength = 1;
            const std::string* next = position + 1 < wordCount ? &state.normalizedWords[position + 1] : nullptr;
            const std::string* afterNext = position + 2 < wordCount ? &state.normalizedWords[position + 2] : nullptr;
            // A recogniser often splits an unknown word in two or three ("cooper netties"):
            // glue the neighbours on, unless a neighbour is itself the term.
            if (next && !next->empty() && termLength > 3 && !resemblesTerm(*next, singleWordForms)) {
                // Glued without a space, because the forms compared here are single words.
                const float compound = bestSimilarity(word + *next, singleWordForms);
                if (compound > best) {
                    best = compound;
                    spanLength = 2;
                }
            }
            // Tried whether or not two words did better. A term of four to seven characters can
            // match two glued words but not three, and an empty neighbour is not bridged.
            if (next && !next->empty() && afterNext && !afterNext->empty() && termLength > 7 &&
                !resemblesTerm(*next, singleWordForms) && !resemblesTerm(*afterNext, singleWordForms)) {
                const float compound = bestSimilarity(word + *next + *afterNext, singleWordForms);
                if (compound > best) {
                    best = compound;
                    spanLength = 3;
                }
            }
            // Needs the final best and spanLength, so it follows the compound choice. No
            // threshold, or a score below it, drops this position for the term; a shorter span is
            // not tried instead.
            const auto threshold = rescoring::spanThreshold(*this, state, position, spanLength, term, best,
                                                            request.minSimilarity);
            if (!threshold || best < *threshold) continue;
            if (rescoring::reachesIntoTermAsHeard(state, position, spanLength, normalizedTerm)) continue;
            rescoring::evaluateAndKeep(*this, request,
                                       rescoring::spanCandidate(state, position, spanLength, term, *tokens, best), state);
        }
    }
    // Runs after the last term, since the state holds what was kept for all of them.
    return rescoring::finish(*this, state);
}

}  // namespace sonvale
