// Word spotting cost for a vocabulary: the keyword search run once per term over a whole
// utterance's CTC log-probabilities (188 frames: one 15 s pass; 750 frames: a minute), timed
// against the plain form of the same programme (three full tables of nested vectors per
// term, then the peak selection over the last column) in the same run. And the BK-tree's
// lookup of 10,000 terms against comparing the query with every term, with the number of
// edit distances each computes.
//
//   build/bench/sonvale_bench --benchmark_filter='CtcWordSpot|BKTree'

#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "RatioRounds.hpp"
#include "Sonvale/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonvale/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Sonvale/Shared/Signal/StringUtils.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace ctc_word_spot_bench {

using sonvale::CtcDPAlgorithm;
using Matrix = std::vector<std::vector<float>>;
using Tokens = std::vector<std::int64_t>;

constexpr int vocabularySize = 1025;  // 1024 pieces and the blank

// Log-softmax rows with a dominant blank, as speech looks to a CTC head.
Matrix randomLogProbs(int frames, std::mt19937& random) {
    std::normal_distribution<float> logit(0.0F, 2.0F);
    Matrix matrix(static_cast<std::size_t>(frames), std::vector<float>(vocabularySize));
    for (auto& row : matrix) {
        for (float& value : row) value = logit(random);
        row.back() += 6.0F;
        float largest = row[0];
        for (float value : row) largest = std::max(largest, value);
        float total = 0.0F;
        for (float value : row) total += std::exp(value - largest);
        const float shift = largest + std::log(total);
        for (float& value : row) value -= shift;
    }
    return matrix;
}

std::vector<Tokens> randomTerms(int count, std::mt19937& random) {
    std::uniform_int_distribution<int> length(2, 8);
    std::uniform_int_distribution<std::int64_t> piece(0, vocabularySize - 2);
    std::vector<Tokens> terms(static_cast<std::size_t>(count));
    for (auto& tokens : terms) {
        tokens.resize(static_cast<std::size_t>(length(random)));
        for (auto& token : tokens) token = piece(random);
    }
    return terms;
}

// The programme as first written down: three (T+1) x (K+1) tables of nested vectors, filled
// whole, then the peaks of the last column.
std::vector<CtcDPAlgorithm::SpotResult> plainSpot(const Matrix& logProbs, const Tokens& tokens, float minScore) {
    const std::size_t frames = logProbs.size();
    const std::size_t count = tokens.size();
    std::vector<std::vector<float>> dp(frames + 1, std::vector<float>(count + 1, CtcDPAlgorithm::unreachableScore));
    std::vector<std::vector<std::int64_t>> backtrack(frames + 1, std::vector<std::int64_t>(count + 1, 0));
    std::vector<std::vector<std::int64_t>> lastMatch(frames + 1, std::vector<std::int64_t>(count + 1, 0));
    for (auto& row : dp) row[0] = 0.0F;
    for (std::size_t t = 1; t <= frames; ++t) {
        for (std::size_t k = 1; k <= count; ++k) {
            const std::int64_t token = tokens[k - 1];
            const float advance = dp[t - 1][k - 1];
            const float stay = dp[t - 1][k];
            if (token == -1) {
                if (stay > advance) {
                    dp[t][k] = stay;
                    backtrack[t][k] = backtrack[t - 1][k];
                    lastMatch[t][k] = lastMatch[t - 1][k];
                } else {
                    dp[t][k] = advance;
                    backtrack[t][k] = static_cast<std::int64_t>(t - 1);
                    lastMatch[t][k] = static_cast<std::int64_t>(t);
                }
            } else if (token >= 0 && token < static_cast<std::int64_t>(logProbs[t - 1].size())) {
                const float lp = logProbs[t - 1][static_cast<std::size_t>(token)];
                const float emit = std::max(lp + advance, lp + stay);
                if (emit > stay) {
                    dp[t][k] = emit;
                    backtrack[t][k] = static_cast<std::int64_t>(t - 1);
                    lastMatch[t][k] = static_cast<std::int64_t>(t);
                } else {
                    dp[t][k] = stay;
                    backtrack[t][k] = backtrack[t - 1][k];
                    lastMatch[t][k] = lastMatch[t - 1][k];
                }
            }
        }
    }
    const float divisor = static_cast<float>(count);
    std::vector<CtcDPAlgorithm::SpotResult> kept;
    for (std::size_t t = count; t <= frames; ++t) {
        const float current = dp[t][count] / divisor;
        const float previous = t > count ? dp[t - 1][count] / divisor : CtcDPAlgorithm::unreachableScore;
        const float next = t < frames ? dp[t + 1][count] / divisor : CtcDPAlgorithm::unreachableScore;
        if (previous <= current && next < current && current >= minScore) {
            kept.push_back({current, backtrack[t][count], lastMatch[t][count]});
        }
    }
    return kept;
}

void BM_CtcWordSpotMultiple(benchmark::State& state) {
    const auto frames = static_cast<int>(state.range(0));
    const auto termCount = static_cast<int>(state.range(1));
    std::mt19937 random(105);
    const Matrix logProbs = randomLogProbs(frames, random);
    const std::vector<Tokens> terms = randomTerms(termCount, random);
    std::size_t found = 0;
    auto subject = [&] {
        for (const auto& tokens : terms) {
            found += CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, tokens, -15.0F, true).size();
        }
    };
    auto reference = [&] {
        for (const auto& tokens : terms) found += plainSpot(logProbs, tokens, -15.0F).size();
    };
    for (auto _ : state) subject();
    benchmark::DoNotOptimize(found);
    // About ten calls per round whatever the size: 10 terms at 188 frames are cheap.
    const int iterations = std::max(10, 20000 / (termCount * frames / 188));
    benchratio::report(state, "spot_vs_plain_tables", benchratio::rounds(reference, subject, benchratio::defaultRounds, iterations));
    state.SetItemsProcessed(state.iterations() * termCount);
}
BENCHMARK(BM_CtcWordSpotMultiple)
    ->ArgsProduct({{188, 750}, {10, 100, 1000}})
    ->ArgNames({"frames", "terms"})
    ->Unit(benchmark::kMillisecond);

struct TreeFixture {
    TreeFixture() {
        std::mt19937 random(107);
        std::uniform_int_distribution<int> length(4, 12);
        std::uniform_int_distribution<int> letter(0, 25);
        const auto word = [&] {
            std::string text(static_cast<std::size_t>(length(random)), 'a');
            for (char& character : text) character = static_cast<char>('a' + letter(random));
            return text;
        };
        for (int index = 0; index < 10000; ++index) terms.emplace_back(word());
        // Half the queries are misspelt terms, half are unrelated words.
        std::uniform_int_distribution<std::size_t> pick(0, terms.size() - 1);
        for (int index = 0; index < 16; ++index) {
            std::string text = terms[pick(random)].text();
            text[text.size() / 2] = 'z';
            queries.push_back(text);
            queries.push_back(word());
        }
        tree.emplace(terms);
    }
    std::vector<sonvale::CustomVocabularyTerm> terms;
    std::vector<std::string> queries;
    std::optional<sonvale::BKTree> tree;
};

void BM_BKTreeAgainstLinearScan(benchmark::State& state) {
    static const TreeFixture fixture;
    const auto radius = static_cast<int>(state.range(0));
    std::size_t next = 0;
    std::size_t visited = 0;
    std::size_t searches = 0;
    std::size_t found = 0;
    auto subject = [&] {
        found += fixture.tree->search(fixture.queries[next++ % fixture.queries.size()], radius, visited).size();
        ++searches;
    };
    auto reference = [&] {
        const std::string& query = fixture.queries[next++ % fixture.queries.size()];
        for (const auto& term : fixture.terms) {
            if (sonvale::StringUtils::levenshteinDistance(query, term.textLowercased()) <= radius) ++found;
        }
    };
    for (auto _ : state) subject();
    state.counters["nodes_visited_per_search"] = static_cast<double>(visited) / static_cast<double>(searches);
    state.counters["terms_scanned_per_search"] = static_cast<double>(fixture.terms.size());
    benchmark::DoNotOptimize(found);
    constexpr int rounds = 11;
    benchratio::report(state, "tree_vs_scan_r" + std::to_string(radius),
                       benchratio::rounds(reference, subject, rounds, 10), rounds);
}
BENCHMARK(BM_BKTreeAgainstLinearScan)->DenseRange(1, 3)->ArgName("radius")->Unit(benchmark::kMillisecond);

}  // namespace ctc_word_spot_bench
