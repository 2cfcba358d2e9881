#pragma once
// The second stage of vocabulary boosting. Given a recognised transcript with its token
// timings and the CTC log-probabilities of the same audio, the rescorer replaces a span of
// recognised words by a vocabulary term when the two look alike as text and the term, with a
// boost, explains that stretch of audio better than the recognised words do.
//
// Two passes find the spans: the term-centric pass slides every term over the transcript;
// the word-centric pass walks the transcript and looks up candidate terms per word (through a
// BK-tree when the rescorer holds one). Both evaluate candidates the same way and end in the
// same finalisation. A rescorer never changes after it is made and holds no lock: any number
// of threads may use one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Sonvale/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonvale/ASR/TokenTiming.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class BKTree;
class CtcKeywordSpotter;
class CtcTokenizer;

/// Per-frame natural-log probabilities over the CTC vocabulary; frame f spans
/// f x frameDuration to (f + 1) x frameDuration seconds.
using CtcLogProbFrames = std::vector<std::vector<float>>;

struct VocabularyRescorer {
    /// How the boost adapts to the length of a term.
    struct Config {
        /// When true, terms of more than `referenceTokenCount` CTC tokens get a larger boost.
        bool useAdaptiveThresholds;
        /// Token count up to which the boost is the base weight.
        std::int64_t referenceTokenCount;

        /// Adaptive boost on, reference 3 tokens.
        static Config defaultConfig() {
            return {ContextBiasingConstants::defaultUseAdaptiveThresholds,
                    ContextBiasingConstants::defaultReferenceTokenCount};
        }

        /// baseCbw x (1 + 0.3 x log2(tokenCount / referenceTokenCount)) for terms longer than
        /// the reference when adaptation is on; baseCbw otherwise.
        float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;
    };

    /// One recognised word on the recogniser's time axis (seconds).
    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        bool operator==(const WordTiming&) const = default;
    };

    /// One normalised spelling of a term (its text or an alias) and its number of words.
    struct NormalizedForm {
        std::string normalized;
        std::int64_t wordCount = 0;
        bool operator==(const NormalizedForm&) const = default;
    };

    /// A proposed replacement of a span of transcript words by a term.
    struct CTCMatchCandidate {
        /// The span's words as recognised, joined by single spaces.
        std::string originalPhrase;
        /// The term's text (never an alias).
        std::string vocabTerm;
        std::vector<std::int64_t> vocabTokens;
        /// Text similarity that qualified the span, 0 to 1.
        float similarity = 0;
        std::int64_t spanLength = 0;
        /// Word indices of the span, ascending and contiguous.
        std::vector<std::int64_t> spanIndices;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    /// What the audio says about a candidate.
    struct CTCMatchResult {
        bool shouldReplace = false;
        /// Constrained CTC score of the span's own words.
        float originalScore = 0;
        /// The term's constrained CTC score plus the boost.
        float boostedVocabScore = 0;
        /// The text to put in place of the span.
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    /// One applied replacement, as callers receive it.
    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
        bool operator==(const RescoringResult&) const = default;
    };

    struct RescoreOutput {
        std::string text;
        /// In the order applied.
        std::vector<RescoringResult> replacements;
        /// True exactly when `replacements` is not empty.
        bool wasModified = false;
    };

    /// A term that a transcript word, alone or with following words, resembles.
    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        /// Transcript words covered, starting at the current word: 1 to 4.
        std::int64_t spanLength = 1;
    };

    /// One rescoring call: the recognised text, its token timings, the CTC log-probabilities
    /// of the same audio and the numbers the caller chose.
    struct RescoreRequest {
        /// Returned unchanged when the timings give no words or there are no frames.
        std::string_view transcript;
        const std::vector<TokenTiming>& tokenTimings;
        const CtcLogProbFrames& logProbs;
        /// Seconds per log-probability frame; positive.
        double frameDuration;
        /// Base boost added to a term's per-token CTC score.
        float cbw = ContextBiasingConstants::defaultCbw;
        /// Seconds scored beyond each side of a span.
        double marginSeconds = ContextBiasingConstants::defaultMarginSeconds;
        /// Least text similarity (0 to 1) of a span to a term before the audio is asked.
        float minSimilarity = ContextBiasingConstants::minSimilarityFloor;
    };

    /// Result of the stopword rule.
    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
    };

    /// Least similarity of any span of two or more words, whatever the caller's minimum.
    static constexpr float minSpanSimilarity = 0.55F;
    /// A neighbour this close to a term is that term already: it is not glued into a compound.
    static constexpr float compoundNeighbourSimilarity = 0.9F;
    /// Longest span of transcript words the term-centric pass replaces.
    static constexpr std::int64_t maxSpanWords = 4;

    // Fields, in the order a rescorer is assembled. Treat as read-only once made.
    AppLogger logger{"VocabularyRescorer"};
    /// Stored as given; the passes take log-probabilities as arguments and never call it.
    std::shared_ptr<const CtcKeywordSpotter> spotter = nullptr;
    CustomVocabularyContext vocabulary{};
    /// Encodes spans and terms; without it no replacement is ever made.
    std::shared_ptr<const CtcTokenizer> ctcTokenizer = nullptr;
    /// Writes the passes' diagnostic messages at debug level.
    bool debugMode = false;
    /// Word-centric pass instead of the term-centric one.
    bool useBKTree = ContextBiasingConstants::useBkTree;
    /// Index of the vocabulary for the word-centric lookup; absent means a vocabulary scan.
    std::shared_ptr<const BKTree> bkTree = nullptr;
    std::int64_t bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;
    Config config = Config::defaultConfig();

    /// Loads the CTC tokenizer from `ctcModelDirectory` (the 110M model's cache folder when
    /// absent) and assembles a term-centric rescorer without a BK-tree. Throws the folder
    /// lookup's or the tokenizer's CtcTokenizer::Error.
    static VocabularyRescorer create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                     CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // --- Shared helpers -------------------------------------------------------------------

    /// Words from token timings: a token beginning with U+2581 or a space opens a word, any
    /// other token continues the current one; "<blank>", "<pad>" and empty tokens are skipped.
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    /// Lower-cased; letters, marks, digits, "'" and "-" kept; runs of spaces, tabs and line
    /// feeds become one space; everything else dropped; trimmed; canonically composed (NFC).
    static std::string normalizeForSimilarity(std::string_view text);
    /// 1 - edit distance / longer length over the lower-cased characters; 1 for two empty strings.
    static float stringSimilarity(std::string_view a, std::string_view b);
    /// `replacement` with an initial capital when `original` has one and `replacement` starts lower-case,
    /// unless a capital inside the replacement's first word shows its casing is its own ("iPhone").
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);
    /// The 122 English function words that a one-word span may never be rewritten from.
    static const std::unordered_set<std::string>& stopwords();

    /// Normalised texts and aliases of every term.
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    /// The term's text, the aliases of every term with the same lower-cased text, then its
    /// own aliases, normalised, empty and repeated forms dropped.
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

    // --- Evaluation of one candidate ------------------------------------------------------

    /// Scores the term and the span's own words inside the span's frame window (plus the
    /// margin) and accepts the term when the span scores below the boosted term.
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbFrames& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
    /// A one-word stopword span is skipped; a longer span holding a stopword needs 0.85.
    StopwordDecision checkStopwordRules(std::string_view normalizedWord, std::int64_t spanLength,
                                        const std::vector<std::string>& spanWords, std::string_view vocabTerm,
                                        float currentSimilarity) const;
    /// A short word (at most 4 characters, under 3/4 of the term's length) needs 0.8.
    float checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm, float currentSimilarity,
                                float minSimilarity) const;

    // --- Passes ---------------------------------------------------------------------------

    /// The entry point: the word-centric pass when `useBKTree` is set, else the term-centric one.
    RescoreOutput ctcTokenRescore(const RescoreRequest& request) const;
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const RescoreRequest& request) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const RescoreRequest& request) const;
    /// Applies the pending replacements, shorter spans first, then higher similarity, never
    /// two over one word; the text is the remaining words joined by single spaces.
    RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                       std::vector<WordTiming>& modifiedWords, std::set<std::int64_t>& replacedIndices,
                                       std::vector<RescoringResult>& replacements) const;

    /// Terms that `normalizedWord`, alone, glued to the following words or followed by them as
    /// a phrase, resembles; best first (similarity, then longer span).
    std::vector<CandidateMatch> findCandidateTermsForWord(std::string_view normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity) const;

    /// The punctuation and symbols before the first and after the last word of a span, put
    /// back around its replacement so "kubernetes," becomes "Kubernetes," not "Kubernetes".
    static std::string keepingOuterPunctuation(const std::vector<std::string>& spanWords,
                                               std::string_view replacement);
};

/// True when the token piece begins with the word-boundary mark U+2581 or a space.
bool isWordBoundary(std::string_view piece);
/// The piece without its first character when that is the boundary mark or a space.
std::string_view stripWordBoundaryPrefix(std::string_view piece);

}  // namespace sonvale
