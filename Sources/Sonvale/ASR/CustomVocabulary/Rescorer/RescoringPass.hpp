#pragma once
// What the two rescoring passes share: the working state of one call, its start (words,
// early return, header lines) and the joining of span words. Internal to the rescorer.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace sonvale::rescoring {

/// The state one pass builds from its arguments and drops when it returns.
struct PassState {
    std::vector<VocabularyRescorer::WordTiming> words;
    /// `normalizeForSimilarity` of every word.
    std::vector<std::string> normalizedWords;
    /// A copy of the words whose texts finalisation overwrites.
    std::vector<VocabularyRescorer::WordTiming> modifiedWords;
    std::set<std::int64_t> replacedIndices;
    std::vector<VocabularyRescorer::RescoringResult> replacements;
    std::vector<VocabularyRescorer::PendingReplacement> pending;
    /// Normalised texts and aliases of every term.
    std::unordered_set<std::string> vocabularySet;
};

/// The start of either pass: the words of the token timings; none when the pass must return
/// the transcript unchanged (no words or no frames).
std::optional<PassState> startPass(const VocabularyRescorer& rescorer, const VocabularyRescorer::RescoreRequest& request);

/// The output of a pass that returns early: the transcript exactly as passed.
VocabularyRescorer::RescoreOutput unchanged(const VocabularyRescorer::RescoreRequest& request);

/// "Words: ...", "Frame duration: ...", "CBW: ..." lines of the pass header.
void logPassHeader(const VocabularyRescorer& rescorer, const VocabularyRescorer::RescoreRequest& request,
                   std::size_t wordCount, bool withVocabularySize);

/// `count` texts from `first`, joined by single spaces.
std::string joined(const std::vector<VocabularyRescorer::WordTiming>& words, std::size_t first, std::size_t count);
std::string joined(const std::vector<std::string>& texts, std::size_t first, std::size_t count);

/// Whether words [first, first + length) reach into a run of words that reads exactly as the
/// term's text (`normalizedTerm`). Those words are the term as the recogniser heard it: a span
/// over them and a neighbour would swallow the neighbour, a span over part of them would write
/// the term a second time.
bool reachesIntoTermAsHeard(const PassState& state, std::size_t first, std::size_t length,
                            std::string_view normalizedTerm);

/// The term's CTC token ids, else its caller-supplied ids; none when both are absent or empty.
const std::vector<std::int64_t>* termTokens(const CustomVocabularyTerm& term);

/// A candidate over words [first, first + length) of the pass.
VocabularyRescorer::CTCMatchCandidate spanCandidate(const PassState& state, std::size_t first, std::size_t length,
                                                    const CustomVocabularyTerm& term,
                                                    const std::vector<std::int64_t>& tokens, float similarity);

/// The least similarity the span of `length` words from `first` needs for `term`: for one
/// word the length-ratio rule, for more the span minimum raised by any stopword in it. None
/// when the span is a single stopword, which is never replaced.
std::optional<float> spanThreshold(const VocabularyRescorer& rescorer, const PassState& state, std::size_t first,
                                   std::size_t length, const CustomVocabularyTerm& term, float similarity,
                                   float minSimilarity);

/// Evaluates the candidate and keeps it as pending when the audio supports the term.
void evaluateAndKeep(const VocabularyRescorer& rescorer, const VocabularyRescorer::RescoreRequest& request,
                     VocabularyRescorer::CTCMatchCandidate candidate, PassState& state);

/// Finalises the pass.
VocabularyRescorer::RescoreOutput finish(const VocabularyRescorer& rescorer, PassState& state);

}  // namespace sonvale::rescoring
