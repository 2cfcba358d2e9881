// Lookup of vocabulary terms by edit distance: the tree finds exactly what comparing the
// query with every term finds, while comparing it with fewer terms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "Sonvale/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonvale/Shared/Signal/StringUtils.hpp"

namespace {

using sonvale::BKTree;
using sonvale::CustomVocabularyTerm;

std::vector<CustomVocabularyTerm> termsOf(std::initializer_list<const char*> texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const char* text : texts) terms.emplace_back(text);
    return terms;
}

// (text, key, distance) of each result, sorted: the tree's order is not specified.
std::vector<std::tuple<std::string, std::string, int>> sorted(const std::vector<BKTree::SearchResult>& results) {
    std::vector<std::tuple<std::string, std::string, int>> rows;
    for (const auto& result : results) rows.emplace_back(result.term.text(), result.normalizedText, result.distance);
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST(BKTree, EmptyTreeFindsNothing) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0U);
    EXPECT_TRUE(tree.search("anything", 3).empty());
    EXPECT_TRUE(tree.search("", 0).empty());
}

TEST(BKTree, SearchesCompareLowerCasedTextsWithinTheRadius) {
    const BKTree tree(termsOf({"Kubernetes", "kubernetes", "Kubectl", "Grafana", "Kafka", "Ärzte", "café"}));
    EXPECT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 7U);
    using Rows = std::vector<std::tuple<std::string, std::string, int>>;
    struct Case {
        const char* query;
        int radius;
        Rows expected;
    };
    const Case cases[] = {
        // Terms whose lower-cased texts are equal are all found at distance 0.
        {"KUBERNETES", 0, {{"Kubernetes", "kubernetes", 0}, {"kubernetes", "kubernetes", 0}}},
        {"kubernets", 1, {{"Kubernetes", "kubernetes", 1}, {"kubernetes", "kubernetes", 1}}},
        {"kubernets", 0, {}},
        {"kafca", 1, {{"Kafka", "kafka", 1}}},
        {"grafna", 2, {{"Grafana", "grafana", 1}}},
        {"kubectl", 3, {{"Kubectl", "kubectl", 0}}},
        // Distances count characters, not bytes, and lower-casing is not limited to ASCII.
        {"ÄRZTE", 0, {{"Ärzte", "ärzte", 0}}},
        {"cafe", 1, {{"café", "café", 1}}},
        {"kafka", -1, {}},
        // The widest radius finds every term, however far.
        {"x",
         std::numeric_limits<int>::max(),
         {{"Grafana", "grafana", 7},
          {"Kafka", "kafka", 5},
          {"Kubectl", "kubectl", 7},
          {"Kubernetes", "kubernetes", 10},
          {"café", "café", 4},
          {"kubernetes", "kubernetes", 10},
          {"Ärzte", "ärzte", 5}}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testing::Message() << testCase.query << " within " << testCase.radius);
        EXPECT_EQ(sorted(tree.search(testCase.query, testCase.radius)), testCase.expected);
    }
}

TEST(BKTree, FindsWhatALinearScanFindsOnRandomTerms) {
    std::mt19937 random(107);
    std::uniform_int_distribution<int> length(1, 9);
    std::uniform_int_distribution<int> letter(0, 5);  // a small alphabet: many near neighbours
    const auto word = [&] {
        std::string text(static_cast<std::size_t>(length(random)), 'a');
        for (char& character : text) character = static_cast<char>((letter(random) == 0 ? 'A' : 'a') + letter(random));
        return text;
    };
    std::vector<CustomVocabularyTerm> terms;
    for (int index = 0; index < 800; ++index) terms.emplace_back(word());
    terms.push_back(terms[10]);  // a duplicate is found twice
    const BKTree tree(terms);
    ASSERT_EQ(tree.count(), terms.size());

    std::size_t treeComparisons = 0;
    std::size_t scanComparisons = 0;
    for (int query = 0; query < 25; ++query) {
        const std::string text = query == 0 ? terms[10].text() : word();
        for (int radius = 0; radius <= 3; ++radius) {
            SCOPED_TRACE(testing::Message() << text << " within " << radius);
            std::vector<BKTree::SearchResult> expected;
            const std::string lowered = [&] {
                std::string copy = text;
                std::transform(copy.begin(), copy.end(), copy.begin(),
                               [](char c) { return static_cast<char>(std::tolower(c)); });
                return copy;
            }();
            for (const auto& term : terms) {
                const int distance = sonvale::StringUtils::levenshteinDistance(lowered, term.textLowercased());
                if (distance <= radius) expected.push_back({term, term.textLowercased(), distance});
            }
            scanComparisons += terms.size();
            const auto found = tree.search(text, radius, treeComparisons);
            EXPECT_EQ(sorted(found), sorted(expected));
            if (query == 0 && radius == 0) {
                EXPECT_EQ(found.size(), 2U);
            }
        }
    }
    // Pruning by the triangle inequality: fewer distance computations than the scan.
    EXPECT_LT(treeComparisons, scanComparisons);
}

}  // namespace
