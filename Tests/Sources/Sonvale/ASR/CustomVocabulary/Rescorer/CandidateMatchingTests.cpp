/*
 * Checks which vocabulary terms are proposed for a transcript word and the words after it, and
 * then how a whole rescoring pass uses those proposals. The same lookup runs either as a scan over
 * the vocabulary or through a BK-tree, and the two may differ: the tree's radius is limited, but
 * it also looks joined words up as a phrase. Results are compared as ordered lists of term,
 * similarity and span, so ranking is tested along with content. The later tests run
 * ctcTokenRescore on made-up scenes and read its text and debug lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "RescorerFixtures.hpp"
#include "Sonvale/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace {

using rescorertest::term;
using sonvale::CustomVocabularyTerm;
using sonvale::VocabularyRescorer;
using Found = std::vector<std::tuple<std::string, float, std::int64_t>>;  // term text, similarity, span

// useBKTree is on in both variants; without a tree the lookup falls back to the scan. The tree is
// built from the rescorer's own vocabulary because the parameter has already been moved from.
VocabularyRescorer matcher(std::vector<CustomVocabularyTerm> terms, bool withTree) {
    VocabularyRescorer rescorer{.vocabulary = rescorertest::vocabulary(std::move(terms)), .useBKTree = true};
    if (withTree) rescorer.bkTree = std::make_shared<const sonvale::BKTree>(rescorer.vocabulary.terms);
    return rescorer;
}

// Keeps the order of the matches, so a comparison with a Found list also checks the ranking.
Found found(const std::vector<VocabularyRescorer::CandidateMatch>& matches) {
    Found list;
    for (const auto& m : matches) list.emplace_back(m.term.text(), m.similarity, m.spanLength);
    return list;
}

// Similarities are compared for exact equality, so expected values come from the same function
// instead of rounded literals.
float sim(const char* a, const char* b) { return VocabularyRescorer::stringSimilarity(a, b); }
// The penalty for glued words whose length differs from the term's: 10 against 12 characters gives
// sqrt(10/12), about 0.91.
float lengthFactor(float shorter, float longer) { return std::sqrt(shorter / longer); }

TEST(CandidateMatching, ScanAndTreeProposeWordsGluedWordsAndPhrases) {
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::string word;
        std::vector<std::string> following;
        Found scan;
        Found tree;
    };
    // For "cuber netties", the glued "cubernetties" is 3 edits in 12 characters from the term:
    // 0.75, times 0.91 for the length, is about 0.68 and passes the minimum of 0.5. In the "kube
    // ctl" case the glued "kubectl" against "kube" gives 0.57 * 0.76 = 0.43 and is missing from
    // both lists, while the tree's phrase "kube ctl" against "kube" is 4 edits in 8, exactly 0.5,
    // and is kept: the minimum is inclusive.
    const Case cases[] = {
        {"no following words: one-word spans only, and no phrase term",
         {term("Kubernetes"), term("Visual Studio Code")},
         "kubernetis",
         {},
         {{"Kubernetes", 0.9F, 1}},
         {{"Kubernetes", 0.9F, 1}}},
        {"two glued words, penalised for their length",
         {term("Kubernetes")},
         "cuber",
         {"netties"},
         {{"Kubernetes", sim("cubernetties", "kubernetes") * lengthFactor(10, 12), 2}},
         // The tree also looks the words up as a phrase.
         {{"Kubernetes", sim("cuber netties", "kubernetes"), 2},
          {"Kubernetes", sim("cubernetties", "kubernetes") * lengthFactor(10, 12), 2}}},
        {"three glued words of six characters",
         {term("abcdef")},
         "ab",
         {"cd", "ef"},
         {{"abcdef", 1.0F, 3}, {"abcdef", sim("abcd", "abcdef") * lengthFactor(4, 6), 2}},
         {{"abcdef", 1.0F, 3},
          {"abcdef", sim("ab cd ef", "abcdef"), 3},
          {"abcdef", sim("abcd", "abcdef") * lengthFactor(4, 6), 2}}},
        // Glued, "abcde" would be the term; only the tree's phrase lookup finds it, as a phrase.
        {"three glued words of five characters are never tried",
         {term("abcde")},
         "ab",
         {"c", "de"},
         {},
         {{"abcde", sim("ab c de", "abcde"), 3}}},
        {"a phrase term is matched by phrases of the transcript",
         {term("Visual Studio Code")},
         "visual",
         {"studio", "coat"},
         {{"Visual Studio Code", sim("visual studio coat", "visual studio code"), 3},
          {"Visual Studio Code", sim("visual studio", "visual studio code"), 2}},
         {{"Visual Studio Code", sim("visual studio coat", "visual studio code"), 3}}},
        // Equal similarity: the longer span first, whatever the vocabulary order.
        {"equal similarity puts the longer span first",
         {term("kube"), term("kubectl")},
         "kube",
         {"ctl"},
         {{"kubectl", 1.0F, 2}, {"kube", 1.0F, 1}, {"kubectl", sim("kube", "kubectl"), 1}},
         {{"kubectl", 1.0F, 2}, {"kube", 1.0F, 1}, {"kubectl", sim("kube ctl", "kubectl"), 2},
          {"kube", sim("kube ctl", "kube"), 2}}},
        // Ten letters four edits away: similarity 0.6, but the tree's radius stops at 3.
        {"the tree's radius is capped", {term("abcdefwxyz")}, "abcdefghij", {}, {{"abcdefwxyz", 0.6F, 1}}, {}},
        // A phrase may be one edit further: 4 edits in 11 characters.
        {"phrases allow one edit more",
         {term("abcd efwxyz")},
         "abcd",
         {"efghij"},
         {{"abcd efwxyz", sim("abcd efghij", "abcd efwxyz"), 2}},
         {{"abcd efwxyz", sim("abcd efghij", "abcd efwxyz"), 2}}},
        {"an empty word matches nothing", {term("Kubernetes")}, "", {"kubernetes"}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(found(matcher(c.terms, false).findCandidateTermsForWord(c.word, c.following, 0.5F)), c.scan)
            << c.name << " (scan)";
        EXPECT_EQ(found(matcher(c.terms, true).findCandidateTermsForWord(c.word, c.following, 0.5F)), c.tree)
            << c.name << " (tree)";
    }
}

TEST(CandidateMatching, TheMinimumSimilarityBoundsEveryProposal) {
    const std::vector<CustomVocabularyTerm> terms{term("Kubernetes"), term("Kubeflow"), term("kubectl")};
    for (const bool withTree : {false, true}) {
        const auto rescorer = matcher(terms, withTree);
        for (const float minimum : {0.3F, 0.5F, 0.8F}) {
            for (const auto& m : rescorer.findCandidateTermsForWord("kubernetis", {"flow"}, minimum))
                EXPECT_GE(m.similarity, minimum);
        }
        // "kubernetes" matches a term with similarity 1, the highest there is, so a minimum just
        // above it must leave nothing.
        EXPECT_TRUE(rescorer.findCandidateTermsForWord("kubernetes", {"flow"}, 1.01F).empty());
        // A comparison with NaN is false, so a filter that drops matches when they are "less than
        // the minimum" would let everything through. The test requires the opposite.
        EXPECT_TRUE(rescorer.findCandidateTermsForWord("kubernetes", {}, std::numeric_limits<float>::quiet_NaN()).empty());
    }
    // Without a tree, or with word-centric matching off, the vocabulary is scanned.
    auto rescorer = matcher(terms, true);
    rescorer.useBKTree = false;
    // With a minimum of 0 the scan returns all three terms, however unlike the word. The tree is
    // still set and would miss them, as they lie beyond its radius, so the count shows that the
    // flag alone turns it off.
    EXPECT_EQ(found(rescorer.findCandidateTermsForWord("abcdefghij", {}, 0.0F)).size(), 3U);
}

// Gives these tests their suite name and takes Pass, rescorer() and scene() from the shared
// fixture.
class WordCentricPass : public rescorertest::RescorerTest {};

TEST_F(WordCentricPass, EveryMatchIsTriedAndTheFirstFiveAreListed) {
    std::vector<CustomVocabularyTerm> terms;
    for (const char* text : {"Kubernetes", "Kubernetos", "Kubernetus", "Kubernetas", "Kubernetys", "Kubernetzs",
                             "Kubernetqs"})
        terms.push_back(term(text));
    auto r = rescorer(terms, Pass::wordCentricScan);
    r.debugMode = true;
    const auto s = scene({{"kubernetes", "kubernetis"}});
    // Must exist before the rescoring call, whose debug lines it collects.
    rescorertest::DebugCapture capture;
    const auto output = r.ctcTokenRescore(s.request());
    const auto lines = capture.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  'kubernetis' -> 7 candidates: Kubernetes(sim=0.90, span=1), Kubernetos(sim=0.90, span=1), "
                        "Kubernetus(sim=0.90, span=1), Kubernetas(sim=0.90, span=1), Kubernetys(sim=0.90, span=1)"),
              lines.end());
    // Counts the comparisons themselves: seven, although the summary line above names just five
    // candidates.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("  'kubernetis' vs '"); }),
              7);
    // All seven are pending for the same word with equal spans and similarities: the
    // vocabulary's order decides.
    EXPECT_EQ(output.text, "Kubernetes");
    // The seven matches compete for one word, so a single replacement may remain.
    EXPECT_EQ(output.replacements.size(), 1U);
}

TEST_F(WordCentricPass, ShortTermsAreIgnoredEvenWhenTheyMatchExactly) {
    // "ku" glued to "bb" is the term exactly.
    auto r = rescorer({term("kubb")}, Pass::wordCentricScan);
    const auto s = scene({{"kubb", "ku bb"}});
    EXPECT_EQ(r.ctcTokenRescore(s.request()).text, "kubb");
    // "kubb" has four characters, so a minimum of five takes it out. The same request was replaced
    // just before, which shows that the length alone makes the difference.
    r.vocabulary.minTermLength = 5;
    EXPECT_EQ(r.ctcTokenRescore(s.request()).text, "ku bb");
}

}  // namespace
