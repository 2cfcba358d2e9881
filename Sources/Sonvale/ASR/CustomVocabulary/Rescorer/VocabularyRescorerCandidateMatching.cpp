// Which terms one transcript word resembles: alone, glued to its following words, or
// followed by them as a phrase. Through the BK-tree when the rescorer holds one for
// word-centric matching, else by scanning the vocabulary.

#include <algorithm>
#include <cmath>

#include "Platform/Text/Graphemes.hpp"
#include "Sonvale/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace sonvale {

namespace {

using Match = VocabularyRescorer::CandidateMatch;

float similarity(std::string_view a, std::string_view b) { return VocabularyRescorer::stringSimilarity(a, b); }

// sqrt(shorter / longer) over character counts: a glued word much longer or shorter than the
// term is penalised even when its edit distance looks small.
float lengthFactor(std::string_view a, std::string_view b) {
    const auto first = static_cast<float>(text::Graphemes::count(a));
    const auto second = static_cast<float>(text::Graphemes::count(b));
    const float longer = std::max(first, second);
    if (longer == 0) return 1.0F;
    return std::sqrt(std::min(first, second) / longer);
}

// The search radius of `text`: what the minimum similarity allows over its length (at least
// three characters), at most `cap`. Computed in 32-bit floats and truncated, as the
// similarity is; a radius below zero finds nothing.
int searchRadius(std::string_view text, float minSimilarity, std::int64_t cap) {
    const auto length = static_cast<float>(std::max<std::size_t>(3, text::Graphemes::count(text)));
    const float allowed = std::min((1.0F - minSimilarity) * length, static_cast<float>(cap));
    if (!(allowed >= 0)) return -1;  // also a NaN minimum
    return static_cast<int>(allowed);
}

// w followed by the first i - 1 following words, joined by single spaces.
std::string phrase(std::string_view word, const std::vector<std::string>& following, std::size_t i) {
    std::string text(word);
    for (std::size_t k = 0; k + 1 < i; ++k) text.append(" ").append(following[k]);
    return text;
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    std::string_view normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity) const {
    std::vector<Match> matches;
    if (normalizedWord.empty()) return matches;
    const std::size_t given = adjacentNormalized.size();
    const bool canGlueTwo = given >= 1 && !adjacentNormalized[0].empty();
    const std::string joinTwo = canGlueTwo ? std::string(normalizedWord) + adjacentNormalized[0] : std::string();
    const std::string joinThree =
        given >= 2 && canGlueTwo && !adjacentNormalized[1].empty() ? joinTwo + adjacentNormalized[1] : std::string();
    const bool canGlueThree = !joinThree.empty() && text::Graphemes::count(joinThree) > 5;
    const std::size_t longestPhrase = std::min<std::size_t>(given, 3) + 1;

    const auto keep = [&](const CustomVocabularyTerm& term, float score, std::int64_t spanLength) {
        if (score >= minSimilarity) matches.push_back(Match{term, score, spanLength});
    };

    if (!useBKTree || !bkTree) {
        for (const CustomVocabularyTerm& term : vocabulary.terms) {
            const std::string normalized = normalizeForSimilarity(term.text());
            if (normalized.empty()) continue;
            if (normalized.find(' ') == std::string::npos) {
                keep(term, similarity(normalizedWord, normalized), 1);
                if (canGlueTwo) keep(term, similarity(joinTwo, normalized) * lengthFactor(joinTwo, normalized), 2);
                if (canGlueThree)
                    keep(term, similarity(joinThree, normalized) * lengthFactor(joinThree, normalized), 3);
            } else if (given > 0) {
                // A phrase term is only ever matched by a phrase of the transcript.
                for (std::size_t i = 2; i <= longestPhrase; ++i)
                    keep(term, similarity(phrase(normalizedWord, adjacentNormalized, i), normalized),
                         static_cast<std::int64_t>(i));
            }
        }
    } else {
        const auto searchGlued = [&](const std::string& glued, std::int64_t spanLength) {
            for (const auto& found : bkTree->search(glued, searchRadius(glued, minSimilarity, bkTreeMaxDistance)))
                keep(found.term,
                     similarity(glued, found.normalizedText) * lengthFactor(glued, found.normalizedText), spanLength);
        };
        for (const auto& found :
             bkTree->search(normalizedWord, searchRadius(normalizedWord, minSimilarity, bkTreeMaxDistance)))
            keep(found.term, similarity(normalizedWord, found.normalizedText), 1);
        if (canGlueTwo) searchGlued(joinTwo, 2);
        if (canGlueThree) searchGlued(joinThree, 3);
        if (given > 0) {
            // Phrases are longer: one edit more is allowed.
            for (std::size_t i = 2; i <= longestPhrase; ++i) {
                const std::string text = phrase(normalizedWord, adjacentNormalized, i);
                for (const auto& found : bkTree->search(text, searchRadius(text, minSimilarity, bkTreeMaxDistance + 1)))
                    keep(found.term, similarity(text, found.normalizedText), static_cast<std::int64_t>(i));
            }
        }
    }

    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return matches;
}

}  // namespace sonvale
