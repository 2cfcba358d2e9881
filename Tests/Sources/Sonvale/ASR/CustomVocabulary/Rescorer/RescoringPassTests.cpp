/*
 * Runs transcripts whose spoken words are known through the rescorer and checks the text, the
 * replacements and the debug records that come back. scene() supplies the transcript, the token
 * timings and the planted log-probabilities, and rescorer() supplies a rescorer set up for one
 * pass. Several tests walk a table of cases and run each row through the term-centric pass and
 * through the word-centric pass, once with a tree and once by scan, building a new rescorer each
 * time. The last two tests need no audio: they hand made-up spans straight to finalizeReplacements
 * and keepingOuterPunctuation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RescorerFixtures.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace {

using rescorertest::RescorerTest;
using rescorertest::term;
using sonvale::CustomVocabularyTerm;
using sonvale::VocabularyRescorer;
using Pass = RescorerTest::Pass;
using Replacements = std::vector<std::pair<std::string, std::string>>;  // recognised -> term

// googletest creates a new fixture object for every test, so SetUp writes and loads the tokenizer
// again each time and no test depends on what another did to it.
class RescoringPasses : public RescorerTest {
protected:
    // Reduces an output to pairs that compare in one go, in the order the rescorer lists them. A
    // replacement without a word appears as "?", so it fails the comparison with readable text
    // instead of throwing.
    static Replacements replaced(const VocabularyRescorer::RescoreOutput& output) {
        Replacements list;
        for (const auto& r : output.replacements) list.emplace_back(r.originalWord, r.replacementWord.value_or("?"));
        return list;
    }
};

// The same recordings through both passes: the term-centric one, and the word-centric one over
// a BK-tree and over a scan of the vocabulary.
TEST_F(RescoringPasses, BothPassesReplaceWhatTheAudioSupports) {
    // The two expected texts are separate because the passes may rightly disagree, as in the alias
    // row. withTokens has to stay last with its default: aggregate initialisation fills members in
    // order, so only the row that needs false has to name it.
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::pair<std::string, std::string>> spokenAndRecognised;
        std::string termCentric;  // expected text of the term-centric pass
        std::string wordCentric;  // expected text of the word-centric pass (tree and scan alike)
        bool withTokens = true;   // false: the terms as given, without token ids
    };
    // In each pair the first text is planted in the audio and the second is what the transcript
    // shows. For "cuber netties", "on" takes 3 tokens on frames 2 to 4, frame 5 is silent, and
    // "kubernetes" takes 11 tokens (boundary mark plus 10 letters) on frames 6 to 16. The two
    // heard words share those: "cuber" gets 6 to 11 and "netties" 11 to 17, ends exclusive. In the
    // Catalinas rows "catoflenas" and "catuhlenas" are both three edits from "catalinas", so the
    // stopword alone makes the outcomes differ.
    const Case cases[] = {
        {"a misheard word keeps its punctuation",
         {term("Kubernetes")},
         {{"deploy", "deploy"}, {"kubernetes", "kubernetis,"}, {"now", "now."}},
         "deploy Kubernetes, now.",
         "deploy Kubernetes, now."},
        {"a capitalised word capitalises the term",
         {term("kubectl")},
         {{"kubectl", "Kubecuttle"}, {"works", "works"}},
         "Kubectl works",
         "Kubectl works"},
        {"a capital behind an opening mark capitalises the term as well",
         {term("kubectl")},
         {{"kubectl", "(Kubecuttle"}, {"works", "works)"}},
         "(Kubectl works)",
         "(Kubectl works)"},
        {"a lower-case word behind an opening mark leaves the term as written",
         {term("kubectl")},
         {{"kubectl", "\"kubecuttle"}, {"works", "works\""}},
         "\"kubectl works\"",
         "\"kubectl works\""},
        {"a term with a capital of its own keeps its casing behind a capitalised word",
         {term("eBay")},
         {{"ebay", "Ebey"}, {"sells", "sells"}},
         "eBay sells",
         "eBay sells"},
        {"a word split in two is glued back",
         {term("Kubernetes")},
         {{"on", "on"}, {"kubernetes", "cuber netties"}, {"today", "today"}},
         "on Kubernetes today",
         "on Kubernetes today"},
        {"a phrase term over three words",
         {term("Visual Studio Code")},
         {{"open", "open"}, {"visual studio code", "visual studio coat"}},
         "open Visual Studio Code",
         "open Visual Studio Code"},
        // Only the term-centric pass compares words with aliases.
        {"a word equal to an alias", {term("Kubernetes", {"k8s"})}, {{"kubernetes", "k8s"}}, "Kubernetes", "k8s"},
        {"a word equal to the term keeps its letter case",
         {term("Kubernetes")},
         {{"kubernetes", "kubernetes"}},
         "kubernetes",
         "kubernetes"},
        {"a word equal to another term stays that term",
         {term("Kubernetes"), term("Kubeflow")},
         {{"kubernetes", "kubeflow"}},
         "kubeflow",
         "kubeflow"},
        {"a stopword is never replaced", {term("Thea")}, {{"thea", "the"}, {"said", "said"}}, "the said", "the said"},
        {"the audio says what was recognised",
         {term("Kubernetes")},
         {{"cabernet", "cabernet"}, {"please", "please"}},
         "cabernet please",
         "cabernet please"},
        {"a term shorter than the minimum length is never used",
         {term("Ku")},
         {{"ku", "kuh"}},
         "kuh",
         "kuh"},
        {"a term without tokens is never used",
         {CustomVocabularyTerm("Kubernetes")},
         {{"kubernetes", "kubernetis"}},
         "kubernetis",
         "kubernetis",
         false},
        {"a word without letters is no part of a compound",
         {term("Kubernetes")},
         {{"kubernetes", "cuber !! netties"}},
         "cuber !! netties",
         "cuber !! netties"},
        // Glued words holding a stopword need 0.85; without it 0.55 is enough.
        {"a compound with a stopword", {term("Catalinas")}, {{"catalinas", "cat of lenas"}}, "cat of lenas",
         "cat of lenas"},
        {"a compound without a stopword", {term("Catalinas")}, {{"catalinas", "cat uh lenas"}}, "Catalinas",
         "Catalinas"},
        // The term-centric pass gives a phrase term's spans only the span minimum; the
        // word-centric pass raises it for the stopword.
        {"a phrase term over words with a stopword",
         {term("Bill of Materials")},
         {{"bill of materials", "bill of mats"}},
         "Bill of Materials",
         "bill of mats"},
    };
    for (const auto& c : cases) {
        const auto s = scene(c.spokenAndRecognised);
        // The scene is built once per case and shared, since request() leaves it unchanged.
        // Failure messages give the pass as a number: 0 is term-centric, 1 word-centric with the
        // tree, 2 word-centric by scan.
        for (const Pass pass : {Pass::termCentric, Pass::wordCentricTree, Pass::wordCentricScan}) {
            auto r = rescorer(c.terms, pass);
            // rescorer() gives every term its token ids, so a row about terms without ids has to
            // put the bare terms back afterwards. The tree was built from the terms with ids and
            // is rebuilt from the same bare list; otherwise the tree pass would search terms that
            // differ from the vocabulary. In the other two passes bkTree is null and stays so.
            if (!c.withTokens) {
                r.vocabulary.terms = c.terms;
                if (r.bkTree) r.bkTree = std::make_shared<const sonvale::BKTree>(c.terms);
            }
            const auto output = r.ctcTokenRescore(s.request());
            const std::string& expected = pass == Pass::termCentric ? c.termCentric : c.wordCentric;
            EXPECT_EQ(output.text, expected) << c.name << " (pass " << static_cast<int>(pass) << ")";
            EXPECT_EQ(output.wasModified, !output.replacements.empty()) << c.name;
            // Scene transcripts have single spaces between their words, so rebuilding the text
            // changes nothing by itself and any difference must come from a replacement. For "k8s"
            // the flag is therefore true in the term-centric pass and false in the word-centric
            // ones.
            EXPECT_EQ(output.wasModified, expected != s.transcript) << c.name;
            for (const auto& r : output.replacements) {
                EXPECT_TRUE(r.shouldReplace);
                // ASSERT rather than EXPECT, because the next line dereferences the optional. A
                // failure here leaves the whole test, so the remaining cases do not run.
                ASSERT_TRUE(r.replacementScore.has_value());
                // The comparison is strict: a replacement that only ties with the recognised word
                // must not be applied.
                EXPECT_LT(r.originalScore, *r.replacementScore) << c.name;
                EXPECT_EQ(r.reason.find(" <= "), std::string::npos) << r.reason;
            }
        }
    }
}

// Vocabulary files written on some systems hold accents as a letter and a combining mark,
// while the recogniser writes the composed letter: the two spellings are the same word. The
// terms get the ids of the composed text, as a tokenizer that composes its input gives them.
TEST_F(RescoringPasses, ATermWithDecomposedAccentsIsTheSameWordAsTheComposedOne) {
    // The test tokenizer is configured to lower-case and does not compose accents, so the term's
    // text and the text its ids come from are passed separately. scene() encodes the same composed
    // spelling for the audio, which makes the ids of the term and the planted ids agree.
    const auto withTokensOf = [&](const char* text, const char* tokenized) {
        return term(text, {}, tokenizer_->encode(tokenized));
    };
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::pair<std::string, std::string>> spokenAndRecognised;
    };
    // The literals are split before the final "e" because a hex escape takes in every hex digit
    // that follows: "\x81e" would be read as one escape. In the second row the longer term carries
    // no ids and so cannot replace anything, yet its spelling alone must keep the recognised word
    // from turning into the shorter term, which is one letter away and does have ids.
    const Case cases[] = {
        {"a word equal to the term keeps its letter case",
         {withTokensOf("Cafe\xCC\x81", "caf\xC3\xA9")},
         {{"caf\xC3\xA9", "caf\xC3\xA9"}, {"open", "open"}}},
        {"a word equal to another term stays that term",
         {CustomVocabularyTerm("Rene\xCC\x81" "e"), withTokensOf("Rene\xCC\x81", "ren\xC3\xA9")},
         {{"ren\xC3\xA9" "e", "ren\xC3\xA9" "e"}, {"said", "said"}}},
    };
    for (const auto& c : cases) {
        const auto s = scene(c.spokenAndRecognised);
        for (const Pass pass : {Pass::termCentric, Pass::wordCentricTree, Pass::wordCentricScan}) {
            // Starts from an empty vocabulary and sets the terms by hand, since rescorer() would
            // overwrite the chosen ids with those of the decomposed text. The tree pass gets a
            // tree even for an empty list, so the check on bkTree still holds and the tree is
            // rebuilt over the real terms.
            auto r = rescorer({}, pass);
            r.vocabulary.terms = c.terms;
            if (r.bkTree) r.bkTree = std::make_shared<const sonvale::BKTree>(c.terms);
            const auto output = r.ctcTokenRescore(s.request());
            EXPECT_EQ(output.text, s.transcript) << c.name << " (pass " << static_cast<int>(pass) << ")";
            EXPECT_FALSE(output.wasModified) << c.name << " (pass " << static_cast<int>(pass) << ")";
        }
    }
}

// A JSON vocabulary keeps the spaces a term was typed with. They belong to no word: the
// replacement is the term's word alone, so the text keeps single spaces between its words
// and a capital at its start.
TEST_F(RescoringPasses, ATermTypedWithSpacesAroundItPutsInOnlyItsWords) {
    struct Case {
        const char* name;
        const char* termText;
        std::vector<std::pair<std::string, std::string>> spokenAndRecognised;
        std::string text;
        std::string replacement;
    };
    // The second term is lower-case and starts with a space. The capital of "Kubernetis" must
    // reach its first letter, not the space, to give "Kubernetes".
    const Case cases[] = {
        {"a space after the term", "Kubernetes ", {{"deploy", "deploy"}, {"kubernetes", "kubernetis"}, {"now", "now."}},
         "deploy Kubernetes now.", "Kubernetes"},
        {"a space before the term, at a sentence start", " kubernetes", {{"kubernetes", "Kubernetis"}, {"runs", "runs"}},
         "Kubernetes runs", "Kubernetes"},
        {"spaces around a phrase term", " Visual Studio Code ",
         {{"open", "open"}, {"visual studio code", "visual studio coat,"}, {"now", "now"}},
         "open Visual Studio Code, now", "Visual Studio Code"},
    };
    for (const auto& c : cases) {
        const auto s = scene(c.spokenAndRecognised);
        for (const Pass pass : {Pass::termCentric, Pass::wordCentricTree, Pass::wordCentricScan}) {
            const auto output = rescorer({term(c.termText)}, pass).ctcTokenRescore(s.request());
            EXPECT_EQ(output.text, c.text) << c.name << " (pass " << static_cast<int>(pass) << ")";
            // Stops here on a wrong count, since front() on an empty list is undefined.
            ASSERT_EQ(output.replacements.size(), 1U) << c.name << " (pass " << static_cast<int>(pass) << ")";
            // The reported word carries the adjusted capital but not the span's punctuation: in
            // the phrase row the text reads "Code, now" while the replacement is "Visual Studio
            // Code" without the comma.
            EXPECT_EQ(output.replacements.front().replacementWord, c.replacement) << c.name;
        }
    }
}

// "'s" (a possessive, or "is" contracted) belongs to the sentence, not to the misheard
// word: the term takes the word's place and the "'s" stays after it, also when the word was
// heard right apart from its letter case.
TEST_F(RescoringPasses, APossessiveAfterAReplacedWordStays) {
    // wordCentric copies text by default, which works because members are initialised in
    // declaration order; text has to stay declared before it.
    struct Case {
        const char* termText;
        const char* spoken;
        const char* recognised;
        std::string text;
        std::string wordCentric = text;  // where the word-centric pass finds no span
    };
    // The first row differs from a plain "kubernetes", which keeps its letter case: with "'s"
    // behind it the word is rewritten to the term's casing. In the third row the curly apostrophe
    // and the comma must both survive as they were recognised, although the spoken side uses the
    // straight one, for which the test tokenizer has a piece.
    const Case cases[] = {
        {"Kubernetes", "kubernetes's", "kubernetes's", "the Kubernetes's pods"},
        {"Kubernetes", "kubernetes's", "Kubernetis's", "the Kubernetes's pods"},
        {"Kubernetes", "kubernetes's", "kubernetis\u2019s,", "the Kubernetes\u2019s, pods"},
        {"Kubernetes", "kubernetes's", "cuber netties's", "the Kubernetes's pods", "the cuber netties's pods"},
        {"Kubernetes", "kubernetes'", "kubernetis'", "the Kubernetes' pods"},
        // A term that ends in "'s" itself does not get a second one.
        {"McDonald's", "mcdonald's", "macdonald's", "the McDonald's pods"},
    };
    for (const auto& c : cases) {
        const auto s = scene({{"the", "the"}, {c.spoken, c.recognised}, {"pods", "pods"}});
        for (const Pass pass : {Pass::termCentric, Pass::wordCentricTree, Pass::wordCentricScan}) {
            const auto output = rescorer({term(c.termText)}, pass).ctcTokenRescore(s.request());
            EXPECT_EQ(output.text, pass == Pass::termCentric ? c.text : c.wordCentric)
                << c.recognised << " (pass " << static_cast<int>(pass) << ")";
        }
    }
}

// Words the recogniser already wrote as the term are the term: no span may reach into them.
// Otherwise a span one word longer, or a piece of them, reads enough like the term to be
// rewritten into it, swallowing the word beside it or writing part of the term twice.
TEST_F(RescoringPasses, WordsHeardAsTheTermAreNeitherSwallowedNorRewritten) {
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::pair<std::string, std::string>> spokenAndRecognised;
    };
    // In the third row "Studio Code" resembles the alias "VS Code"; rewriting it into the term
    // would give "open Visual Visual Studio Code now". In the fourth the neighbours are single
    // letters, so a glued "xKubernetes" is just one edit from the term and closeness of text
    // cannot rule it out.
    const Case cases[] = {
        {"a phrase term and the word after it",
         {term("Visual Studio Code")},
         {{"open", "open"}, {"visual studio code", "visual studio code"}, {"now", "now"}}},
        {"a phrase term and the word before it",
         {term("New York")},
         {{"i", "i"}, {"love", "love"}, {"new york", "new york"}, {"city", "city"}}},
        {"part of a phrase term read as another of its forms",
         {term("Visual Studio Code", {"VS Code"})},
         {{"open", "open"}, {"visual studio code", "Visual Studio Code"}, {"now", "now"}}},
        {"a word and its neighbours",
         {term("Kubernetes")},
         {{"x", "x"}, {"kubernetes", "Kubernetes"}, {"y", "y"}}},
        {"a word and its neighbours, the word in lower case",
         {term("Kubernetes", {"cooper netties"})},
         {{"run", "run"}, {"kubernetes", "kubernetes"}, {"now", "now"}}},
    };
    for (const auto& c : cases) {
        const auto s = scene(c.spokenAndRecognised);
        for (const Pass pass : {Pass::termCentric, Pass::wordCentricTree, Pass::wordCentricScan}) {
            const auto output = rescorer(c.terms, pass).ctcTokenRescore(s.request());
            EXPECT_EQ(output.text, s.transcript) << c.name << " (pass " << static_cast<int>(pass) << ")";
            // Checked beside the text because swapping "Kubernetes" for an identical "Kubernetes"
            // would leave the text equal and still count as a modification.
            EXPECT_FALSE(output.wasModified) << c.name << " (pass " << static_cast<int>(pass) << ")";
        }
    }
    // Beside the term as written, a misheard copy of it is still replaced.
    const auto s = scene({{"kubernetes", "Kubernetes"}, {"and", "and"}, {"kubernetes", "kubernetis"}});
    // Protection belongs to the words already matching, not to the term: the first word is left
    // alone while the same term still replaces the third.
    for (const Pass pass : {Pass::termCentric, Pass::wordCentricTree, Pass::wordCentricScan}) {
        EXPECT_EQ(rescorer({term("Kubernetes")}, pass).ctcTokenRescore(s.request()).text, "Kubernetes and Kubernetes")
            << static_cast<int>(pass);
    }
}

// Replacements are listed in the order they were applied, not in transcript order. "kube ctl"
// glued is exactly "kubectl", while "cubernetties" is three edits from "kubernetes", so the later
// span comes first. The recognised side keeps its comma; the term is reported without it, and the
// text puts it back.
TEST_F(RescoringPasses, ReplacementsReportTheRecognisedSpanAndTheTerm) {
    const auto s = scene({{"deploy", "Deploy"}, {"kubernetes", "cuber netties,"}, {"with", "with"}, {"kubectl", "kube ctl"}});
    for (const Pass pass : {Pass::termCentric, Pass::wordCentricTree}) {
        const auto output = rescorer({term("Kubernetes"), term("kubectl")}, pass).ctcTokenRescore(s.request());
        EXPECT_EQ(output.text, "Deploy Kubernetes, with kubectl");
        // Two-word spans, applied in the order of the finalisation (equal lengths: the closer text first).
        EXPECT_EQ(replaced(output), (Replacements{{"kube ctl", "kubectl"}, {"cuber netties,", "Kubernetes"}}));
    }
}

TEST_F(RescoringPasses, WithoutWordsOrFramesTheTranscriptComesBackUntouched) {
    // The odd spacing would be lost if the text were rebuilt from words, and the misspelt word
    // could be replaced given its timings and audio, so an exact match shows that neither
    // happened.
    const std::string transcript = "  Kubernetis ,  as typed ";
    const auto s = scene({{"kubernetes", "kubernetis"}});
    // The list is not empty, but blank and padding tokens form no words, so this must count as
    // having none.
    const std::vector<sonvale::TokenTiming> onlyBlanks{{"<blank>", 0, 0, 0.1, 1}, {"<pad>", 0, 0.1, 0.2, 1}};
    const sonvale::CtcLogProbFrames noFrames;
    for (const Pass pass : {Pass::termCentric, Pass::wordCentricScan}) {
        const auto r = rescorer({term("Kubernetes")}, pass);
        // The first request has audio but no words, the second has words but no audio; either lack
        // alone must return the transcript as it came.
        for (const auto& output :
             {r.ctcTokenRescore({.transcript = transcript, .tokenTimings = onlyBlanks, .logProbs = s.logProbs,
                                 .frameDuration = 0.08}),
              r.ctcTokenRescore({.transcript = transcript, .tokenTimings = s.timings, .logProbs = noFrames,
                                 .frameDuration = 0.08})}) {
            EXPECT_EQ(output.text, transcript);
            EXPECT_FALSE(output.wasModified);
            EXPECT_TRUE(output.replacements.empty());
        }
    }
    // Past the start the text is rebuilt from the words, even when nothing is replaced.
    auto spaced = scene({{"cabernet", "cabernet"}});
    // Only the transcript gets the extra spaces; the timings still hold the bare word, and the
    // result follows them. wasModified stays false although the text differs from the input: it
    // reports replacements, not changes of spacing.
    spaced.transcript = "  cabernet ";
    const auto output = rescorer({term("Kubernetes")}).ctcTokenRescore(spaced.request());
    EXPECT_EQ(output.text, "cabernet");
    EXPECT_FALSE(output.wasModified);
}

TEST_F(RescoringPasses, DebugModeTellsThePassAndItsDecisions) {
    const auto s = scene({{"kubernetes", "kubernetis"}});
    const std::vector<CustomVocabularyTerm> terms{term("Kubernetes"), term("Ku")};
    struct Case {
        Pass pass;
        std::vector<std::string> header;
    };
    // 16 frames are two silent ones, 11 for the tokens of "kubernetes", one after the word and two
    // at the end. The vocabulary count of 2 includes "Ku", although it is too short to be used.
    const Case cases[] = {
        {Pass::termCentric,
         {"=== VocabularyRescorer (Constrained CTC - Term-Centric) ===", "Words: 1, Frames: 16",
          "Frame duration: 0.0800s", "CBW: 2.5, Margin: 0.5s, MinSimilarity: 0.6"}},
        {Pass::wordCentricTree,
         {"=== VocabularyRescorer (Constrained CTC - Word-Centric) ===", "Words: 1, Frames: 16, Vocab: 2",
          "Frame duration: 0.0800s", "CBW: 2.5, Margin: 0.5s, MinSimilarity: 0.6",
          "Mode: BK-tree O(W \xC3\x97 log V)"}},
    };
    for (const auto& c : cases) {
        auto r = rescorer(terms, c.pass);
        r.debugMode = true;
        // Lives for one iteration, so each pass is read from an empty record list. Its destructor
        // clears the logger's sink, which is why two captures must not overlap; the one further
        // down starts after these are gone.
        rescorertest::DebugCapture capture;
        // Both values differ from the defaults of request(), 0.5 and 3.0, so the header can only
        // match if it prints what the request holds.
        const auto output = r.ctcTokenRescore(s.request(0.6F, 2.5F));
        const auto lines = capture.lines();
        // Guards the slices below: with fewer records, the header and the three closing lines
        // would overlap or reach outside the vector.
        ASSERT_GE(lines.size(), c.header.size() + 3);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(c.header.size())),
                  c.header);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
                  (std::vector<std::string>{"Final: Kubernetes", "Replacements: 1", std::string(43, '=')}));
        EXPECT_EQ(output.text, "Kubernetes");
    }
    auto r = rescorer(terms);
    r.debugMode = true;
    rescorertest::DebugCapture capture;
    (void)r.ctcTokenRescore(s.request());
    const auto lines = capture.lines();
    // Searched for anywhere, as its position among the other records is not part of what is
    // checked.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Skipping 'Ku': too short (2 < 3 chars)"), lines.end());
}

TEST_F(RescoringPasses, FinalisationTakesShorterSpansFirstThenCloserTextsAndNeverReusesAWord) {
    const auto r = rescorer({});
    // Builds one pending replacement. The span length must agree with the indices, and the
    // similarity is set both on the candidate and on the entry. Scores are the same for all, so
    // they cannot influence the order, and phrase and reason contain the replacement's name so
    // that a mix-up between entries shows in the checks below.
    const auto pending = [](std::vector<std::int64_t> indices, float similarity, std::string replacement) {
        VocabularyRescorer::PendingReplacement p;
        p.candidate.spanIndices = indices;
        p.candidate.spanLength = static_cast<std::int64_t>(indices.size());
        p.candidate.originalPhrase = "span of " + replacement;
        p.candidate.similarity = similarity;
        p.result = {true, -5.0F, 1.0F, replacement, "reason of " + replacement};
        p.similarity = similarity;
        return p;
    };
    struct Case {
        const char* name;
        std::vector<VocabularyRescorer::PendingReplacement> pending;
        std::string text;
        std::vector<std::string> applied;
    };
    // In the first row "Short" goes first and takes word 2; "Long" needs words 1 and 2, so it is
    // dropped whole and "beta" stays. In the second, 0.8 beats 0.7 at word 0, and at word 3 the
    // tie goes to the entry listed first. The last entry has length 0 and similarity 1.0, which
    // would put it ahead of others, but it has no word to replace.
    const Case cases[] = {
        {"one-word span wins over an overlapping longer one whatever the similarity",
         {pending({1, 2}, 0.99F, "Long"), pending({2}, 0.6F, "Short")},
         "alpha, beta Short. delta",
         {"Short"}},
        {"equal spans at one place: the closer text, then the earlier one",
         {pending({0}, 0.7F, "Second"), pending({0}, 0.8F, "First"), pending({3}, 0.7F, "Earlier"),
          pending({3}, 0.7F, "Later")},
         "First, beta gamma. Earlier",
         {"First", "Earlier"}},
        {"a replaced span leaves one word with the span's outer punctuation",
         {pending({1, 2}, 0.9F, "Joined")},
         "alpha, Joined. delta",
         {"Joined"}},
        {"a span without indices is skipped", {pending({}, 1.0F, "Nothing")}, "alpha, beta gamma. delta", {}},
    };
    for (const auto& c : cases) {
        // Made anew for each case: no word may count as taken beforehand, and the replacements
        // list, whose size is checked at the end, has to start empty.
        std::vector<VocabularyRescorer::WordTiming> words{{"alpha,", 0, 1}, {"beta", 1, 2}, {"gamma.", 2, 3}, {"delta", 3, 4}};
        std::set<std::int64_t> replacedIndices;
        std::vector<VocabularyRescorer::RescoringResult> replacements;
        const auto output = r.finalizeReplacements(c.pending, words, replacedIndices, replacements);
        EXPECT_EQ(output.text, c.text) << c.name;
        std::vector<std::string> applied;
        for (const auto& result : output.replacements) {
            applied.push_back(*result.replacementWord);
            // The recognised text comes from the candidate's originalPhrase, not from the words at
            // its indices.
            EXPECT_EQ(result.originalWord, "span of " + *result.replacementWord);
            EXPECT_EQ(result.reason, "reason of " + *result.replacementWord);
            EXPECT_EQ(result.originalScore, -5.0F);
            EXPECT_EQ(result.replacementScore, 1.0F);
        }
        EXPECT_EQ(applied, c.applied) << c.name;
        EXPECT_EQ(output.wasModified, !c.applied.empty()) << c.name;
        EXPECT_EQ(replacements.size(), c.applied.size()) << c.name;
    }
}

// Uses TEST without the fixture: the function is static and works on strings alone, so neither
// tokenizer nor folder is needed.
TEST(RescoringPunctuation, TheSpansOuterMarksSurroundTheReplacement) {
    struct Case {
        std::vector<std::string> span;
        const char* replacement;
        const char* expected;
    };
    // Opening marks come from the first word of the span and closing marks from the last. For
    // "c++," the closing marks are "++,"; the term already ends in "++", so only the comma is
    // added. Some marks take two or three bytes and have to be carried over whole.
    const Case cases[] = {
        {{"kubernetes,"}, "Kubernetes", "Kubernetes,"},
        {{"(kube)"}, "Kubernetes", "(Kubernetes)"},
        {{"\xC2\xABkuber", "netties\xC2\xBB."}, "Kubernetes", "\xC2\xABKubernetes\xC2\xBB."},
        {{"c++,"}, "C++", "C++,"},      // marks the term carries are not doubled
        {{"\"beta\""}, "\"Beta\"", "\"Beta\""},
        {{"don't"}, "Do not", "Do not"},  // an inner apostrophe is part of the word
        {{"kubernetes"}, "Kubernetes", "Kubernetes"},
        // A word of marks only at an edge of the span keeps the space the recogniser put
        // between it and the words: "kubernetes - Ebey" becomes "kubernetes - eBay".
        {{"kube", "..."}, "Kubernetes", "Kubernetes ..."},
        {{"-", "ebey"}, "eBay", "- eBay"},
        {{"\xE2\x80\x94", "kuber", "netties", "\xE2\x80\x94,"}, "Kubernetes", "\xE2\x80\x94 Kubernetes \xE2\x80\x94,"},
        {{"yahu", "!"}, "Yahoo!", "Yahoo!"},  // nor is a mark the term ends with doubled
    };
    for (const auto& c : cases)
        EXPECT_EQ(VocabularyRescorer::keepingOuterPunctuation(c.span, c.replacement), c.expected) << c.span.front();
}

}  // namespace
