#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "RescorerFixtures.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace {

using rescorertest::RescorerTest;
using rescorertest::term;
using sonvale::VocabularyRescorer;
using Candidate = VocabularyRescorer::CTCMatchCandidate;
using Pass = RescorerTest::Pass;

class MatchEvaluation : public RescorerTest {
protected:
    // A candidate over the whole recognised text of a one-entry scene, for the term's tokens.
    Candidate candidate(const rescorertest::Scene& scene, const std::string& termText, float similarity = 0.8F) const {
        Candidate c;
        c.originalPhrase = scene.transcript;
        c.vocabTerm = termText;
        c.vocabTokens = tokenizer_->encode(termText);
        c.similarity = similarity;
        c.spanLength = static_cast<std::int64_t>(scene.timings.size());
        for (std::int64_t i = 0; i < c.spanLength; ++i) c.spanIndices.push_back(i);
        c.spanStartTime = scene.timings.front().startTime;
        c.spanEndTime = scene.timings.back().endTime;
        return c;
    }
};

TEST_F(MatchEvaluation, TheAudioDecidesAndTheReasonStatesTheComparisonThatDecided) {
    struct Case {
        const char* spoken;
        const char* recognised;
        const char* termText;
        bool replaces;
        std::string replacement;
        std::string reasonStart;
    };
    const Case cases[] = {
        // The term was said: its boosted score beats the recognised word's.
        {"kubernetes", "kubernetis", "Kubernetes", true, "Kubernetes", "CTC-vs-CTC: 'Kubernetes'="},
        // Something else was said: the recognised word stays, and the reason says "<=".
        {"cabernet", "cabernet", "Kubernetes", false, "Kubernetes", "CTC-vs-CTC: 'Kubernetes'="},
        // Several recognised words: the multi-word reason, and the capital of the first word.
        {"kubernetes", "Cooper netties", "kubernetes", true, "Kubernetes", "CTC-vs-CTC (multi-word): 'kubernetes'="},
        {"kubernetes", "cooper netties", "Kubernetes", true, "Kubernetes", "CTC-vs-CTC (multi-word): 'Kubernetes'="},
        {"kubernetes", "cooper netties", "kubernetes", true, "kubernetes", "CTC-vs-CTC (multi-word): 'kubernetes'="},
        // A word of marks only before the span's words: the capital is that of the first word.
        {"kubernetes", "\xE2\x80\x94 Cooper netties", "kubernetes", true, "Kubernetes",
         "CTC-vs-CTC (multi-word): 'kubernetes'="},
    };
    const auto rescorer = this->rescorer({});
    for (const auto& c : cases) {
        const auto s = scene({{c.spoken, c.recognised}});
        const auto result = rescorer.evaluateCTCMatch(candidate(s, c.termText), s.logProbs, 0.08, 3.0F, 0.5);
        EXPECT_EQ(result.shouldReplace, c.replaces) << c.recognised;
        EXPECT_EQ(result.replacement, c.replacement) << c.recognised;
        EXPECT_EQ(result.shouldReplace, result.originalScore < result.boostedVocabScore) << c.recognised;
        const std::string expectedReason = c.reasonStart + sonvale::formatString("%.2f", result.boostedVocabScore) +
                                           (c.replaces ? " > '" : " <= '") + c.recognised + "'=" +
                                           sonvale::formatString("%.2f", result.originalScore);
        EXPECT_EQ(result.reason, expectedReason);
    }
}

TEST_F(MatchEvaluation, AReferenceBelowOneTokenStillLetsTheAudioDecide) {
    // "cabernet" was said and heard: a boost that grew without bound (reference 0) would
    // replace it anyway, a NaN one (negative reference) would hide the scores.
    const auto s = scene({{"cabernet", "cabernet"}});
    for (const std::int64_t reference : {0, -3}) {
        SCOPED_TRACE(reference);
        auto rescorer = this->rescorer({});
        rescorer.config = {true, reference};
        const auto result = rescorer.evaluateCTCMatch(candidate(s, "Kubernetes"), s.logProbs, 0.08, 3.0F, 0.5);
        EXPECT_FALSE(result.shouldReplace);
        EXPECT_TRUE(std::isfinite(result.boostedVocabScore)) << result.boostedVocabScore;
    }
}

TEST_F(MatchEvaluation, EqualScoresAndMissingWindowsKeepTheRecognisedWords) {
    auto rescorer = this->rescorer({});
    rescorer.config = {false, 3};
    const auto s = scene({{"kubernetes", "kubernetes"}});
    const Candidate same = candidate(s, "kubernetes");

    // Same tokens, no boost: equal scores are not enough.
    const auto equal = rescorer.evaluateCTCMatch(same, s.logProbs, 0.08, 0.0F, 0.5);
    EXPECT_EQ(equal.originalScore, equal.boostedVocabScore);
    EXPECT_FALSE(equal.shouldReplace);
    EXPECT_NE(equal.reason.find(" <= 'kubernetes'="), std::string::npos) << equal.reason;

    const float minusInfinity = -std::numeric_limits<float>::infinity();
    struct Window {
        const char* name;
        Candidate candidate;
        double frameDuration;
    };
    Candidate noTokens = same;
    noTokens.vocabTokens.clear();
    Candidate shortSpan = same;  // a window of 2 frames cannot hold the term's 11 tokens
    shortSpan.spanStartTime = 0.0;
    shortSpan.spanEndTime = 0.08;
    Candidate beyond = same;  // wholly after the last frame
    beyond.spanStartTime = 100.0;
    beyond.spanEndTime = 101.0;
    Candidate notANumber = same;
    notANumber.spanEndTime = std::nan("");
    Candidate endless = same;
    endless.spanStartTime = -std::numeric_limits<double>::infinity();
    endless.spanEndTime = 1e300;
    const Window windows[] = {
        {"no term tokens", noTokens, 0.08},
        {"window shorter than the term", shortSpan, 0.08},
        {"span beyond the frames", beyond, 0.08},
        {"span end not a number", notANumber, 0.08},
        {"zero frame duration", same, 0.0},
        {"negative frame duration", same, -0.08},
    };
    for (const auto& w : windows) {
        const auto result = rescorer.evaluateCTCMatch(w.candidate, s.logProbs, w.frameDuration, 3.0F, 0.0);
        EXPECT_EQ(result.boostedVocabScore, minusInfinity) << w.name;
        EXPECT_FALSE(result.shouldReplace) << w.name;
    }
    // Times that no frame index holds are clamped to the frames instead of overflowing.
    const auto clamped = rescorer.evaluateCTCMatch(endless, s.logProbs, 0.08, 3.0F, 0.5);
    EXPECT_TRUE(clamped.shouldReplace);
    EXPECT_FLOAT_EQ(clamped.boostedVocabScore, equal.boostedVocabScore + 3.0F);
}

// Audio the term cannot be read from at all leaves no score to compare: were the floor of an
// unread keyword compared instead, a term of more tokens than the recognised word would win
// with no support from the audio.
TEST_F(MatchEvaluation, ATermTheAudioCannotHoldIsNeverPutIn) {
    const auto rescorer = this->rescorer({});
    const float notANumber = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        void (*damage)(rescorertest::Scene&, float);
    };
    const Case cases[] = {
        {"every frame not a number",
         [](rescorertest::Scene& s, float nan) {
             for (auto& row : s.logProbs) std::fill(row.begin(), row.end(), nan);
         }},
        {"every frame minus infinity",
         [](rescorertest::Scene& s, float) {
             for (auto& row : s.logProbs) std::fill(row.begin(), row.end(), -std::numeric_limits<float>::infinity());
         }},
        // A CTC output narrower than the tokenizer's ids (a model and tokenizer that do not belong
        // together): neither the term nor the recognised word has an entry to be read from.
        {"rows narrower than the token ids", [](rescorertest::Scene& s, float) {
             for (auto& row : s.logProbs) row.resize(1);
         }},
    };
    for (const auto& c : cases) {
        // "kubrnetes" encodes to fewer tokens than "Kubernetes".
        auto s = scene({{"kubernetes", "kubrnetes"}});
        c.damage(s, notANumber);
        const auto result = rescorer.evaluateCTCMatch(candidate(s, "Kubernetes"), s.logProbs, 0.08, 3.0F, 0.5);
        EXPECT_FALSE(result.shouldReplace) << c.name << ": " << result.reason;

        for (const auto pass : {Pass::termCentric, Pass::wordCentricTree}) {
            const auto output = this->rescorer({term("Kubernetes")}, pass).ctcTokenRescore(s.request());
            EXPECT_FALSE(output.wasModified) << c.name;
            EXPECT_EQ(output.text, "kubrnetes") << c.name;
        }
    }
}

TEST_F(MatchEvaluation, TheWindowReachesTheMarginBeyondTheSpanAndStopsAtTheFrames) {
    // "kubernetes" is said at frames 2 to 12; the recogniser put "kubernetis" a little later.
    auto s = scene({{"kubernetes", "kubernetis"}});
    const auto rescorer = this->rescorer({});
    Candidate late = candidate(s, "Kubernetes");
    late.spanStartTime = 0.2 + 12 * 0.08;  // frame 14, two after the term's last token
    late.spanEndTime = 40.0;               // beyond the last frame
    struct Case {
        double margin;
        bool termInWindow;
    };
    for (const Case c : {Case{0.0, false}, Case{0.5, false}, Case{1.0, true}}) {
        const auto result = rescorer.evaluateCTCMatch(late, s.logProbs, 0.08, 3.0F, c.margin);
        EXPECT_EQ(result.boostedVocabScore > 0, c.termInWindow) << c.margin;
    }
    // A span starting at 0.2 s with the 0.5 s margin starts its window at frame 0.
    Candidate early = candidate(s, "Kubernetes");
    early.spanStartTime = 0.2;
    EXPECT_TRUE(rescorer.evaluateCTCMatch(early, s.logProbs, 0.08, 3.0F, 0.5).shouldReplace);
}

TEST_F(MatchEvaluation, WithoutTokenizerOrSpanTokensNothingIsReplaced) {
    const auto s = scene({{"kubernetes", "kubernetis"}});
    auto rescorer = this->rescorer({});
    rescorer.ctcTokenizer = nullptr;
    rescorer.debugMode = true;
    rescorertest::DebugCapture capture;
    const auto missing = rescorer.evaluateCTCMatch(candidate(s, "Kubernetes"), s.logProbs, 0.08, 3.0F, 0.5);
    EXPECT_FALSE(missing.shouldReplace);
    EXPECT_EQ(missing.reason, "No tokenizer available");
    EXPECT_EQ(missing.originalScore, -std::numeric_limits<float>::infinity());
    EXPECT_NEAR(missing.boostedVocabScore, -0.05F, 1e-5F);  // the term's own score, without the boost
    EXPECT_EQ(missing.replacement, "Kubernetes");

    rescorer.ctcTokenizer = tokenizer_;
    Candidate empty = candidate(s, "Kubernetes");
    empty.originalPhrase = "";
    const auto untokenised = rescorer.evaluateCTCMatch(empty, s.logProbs, 0.08, 3.0F, 0.5);
    EXPECT_FALSE(untokenised.shouldReplace);
    EXPECT_EQ(untokenised.reason, "Empty tokens for original phrase");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"  [WARN] No tokenizer - skipping CTC comparison for 'kubernetis'",
                                        "  [WARN] Empty tokens for '' - skipping"}));
}

TEST_F(MatchEvaluation, DebugLinesShowTheScoresAndTheDecisionOnlyInDebugMode) {
    const auto s = scene({{"kubernetes", "cooper netties"}});
    auto rescorer = this->rescorer({});
    const Candidate c = candidate(s, "Kubernetes", 0.54F);
    {
        rescorertest::DebugCapture capture;
        (void)rescorer.evaluateCTCMatch(c, s.logProbs, 0.08, 3.0F, 0.5);
        EXPECT_TRUE(capture.lines().empty());
    }
    for (const bool adaptive : {true, false}) {
        rescorer.debugMode = true;
        rescorer.config.useAdaptiveThresholds = adaptive;
        rescorertest::DebugCapture capture;
        const auto result = rescorer.evaluateCTCMatch(c, s.logProbs, 0.08, 2.5F, 0.5);
        const float boost = adaptive ? 2.5F * (1.0F + 0.3F * std::log2(11.0F / 3.0F)) : 2.5F;
        const std::string boostText =
            adaptive ? "adaptive=" + sonvale::formatString("%.2f", boost) + " (base=2.5, tokens=11)" : "2.50";
        EXPECT_EQ(capture.lines(),
                  (std::vector<std::string>{
                      "  [MULTI] 'cooper netties' vs 'Kubernetes' (sim=0.54, span=2)",
                      "    TDT span: [" + sonvale::formatString("%.2f", c.spanStartTime) + "-" +
                          sonvale::formatString("%.2f", c.spanEndTime) + "s]",
                      "    CTC('cooper netties'): " + sonvale::formatString("%.2f", result.originalScore),
                      "    CTC('Kubernetes'): " + sonvale::formatString("%.2f", result.boostedVocabScore - boost) +
                          " + cbw=" + boostText + " = " + sonvale::formatString("%.2f", result.boostedVocabScore),
                      "    -> REPLACE (vocab > original)",
                  }));
    }
}

TEST_F(MatchEvaluation, StopwordRule) {
    struct Case {
        const char* name;
        std::string word;
        std::vector<std::string> span;
        float inForce;
        bool skip;
        float adjusted;
    };
    const Case cases[] = {
        {"one-word stopword", "the", {"the"}, 0.5F, true, 0.5F},
        {"one-word ordinary word", "cat", {"cat"}, 0.5F, false, 0.5F},
        {"span with a stopword", "of", {"of", "course"}, 0.55F, false, 0.85F},
        {"span with a stopword, higher threshold kept", "of", {"of", "course"}, 0.9F, false, 0.9F},
        {"span without a stopword", "cooper", {"cooper", "netties"}, 0.55F, false, 0.55F},
        {"capitalised words are not normalised here", "The", {"The"}, 0.5F, false, 0.5F},
    };
    auto rescorer = this->rescorer({});
    for (const auto& c : cases) {
        const auto decision = rescorer.checkStopwordRules(c.word, static_cast<std::int64_t>(c.span.size()), c.span,
                                                          "Kubernetes", c.inForce);
        EXPECT_EQ(decision.shouldSkip, c.skip) << c.name;
        if (!decision.shouldSkip) {
            EXPECT_FLOAT_EQ(decision.adjustedMinSimilarity, c.adjusted) << c.name;
        }
    }
    rescorer.debugMode = true;
    rescorertest::DebugCapture capture;
    (void)rescorer.checkStopwordRules("the", 1, {"the"}, "Thea", 0.5F);
    (void)rescorer.checkStopwordRules("of", 2, {"of", "course"}, "Ofcourse", 0.55F);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "    [STOPWORD] 'the' is a stopword, skipping replacement with 'Thea'",
                                   "    [STOPWORD] span 'of course' contains stopword, raising threshold to 0.85"}));
}

TEST_F(MatchEvaluation, LengthRatioRule) {
    struct Case {
        const char* word;
        const char* termText;
        float minSimilarity;
        float expected;
    };
    const Case cases[] = {
        {"cat", "Catalina", 0.5F, 0.8F},      // short and much shorter than the term
        {"catalin", "Catalina", 0.5F, 0.5F},  // 7 characters: not short
        {"cata", "Catalina", 0.5F, 0.8F},     // 4 characters is still short
        {"cata", "Catalina", 0.9F, 0.9F},     // a higher threshold stays
        {"cat", "Cats", 0.5F, 0.5F},          // ratio 0.75 is not below the limit
        {"cat", "", 0.5F, 0.5F},              // no term characters: the rule does not apply
        {"", "Catalina", 0.5F, 0.8F},
    };
    auto rescorer = this->rescorer({});
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules(c.word, c.termText, 0.7F, c.minSimilarity), c.expected)
            << c.word << " / " << c.termText;
    rescorer.debugMode = true;
    rescorertest::DebugCapture capture;
    (void)rescorer.checkLengthRatioRules("cat", "Catalina", 0.4F, 0.5F);  // would not have qualified: no line
    (void)rescorer.checkLengthRatioRules("cat", "Catalina", 0.6F, 0.5F);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"    [LENGTH] 'cat' too short (ratio=0.38), raising threshold to 0.80"}));
}

}  // namespace
