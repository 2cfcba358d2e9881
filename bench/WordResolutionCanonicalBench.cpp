// Filtering pronunciations to the vocabulary when tokens compare by their composed form,
// timed against plain byte lookups of the same tokens in the same run. Kokoro tokens are
// IPA: most sit below the combining marks and skip the normaliser; a few (θ, ᵻ) do not.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "RatioRounds.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace word_resolution_canonical_bench {

struct Pronunciations {
    std::vector<std::vector<std::string>> words;
    std::unordered_set<std::string> allowed;

    Pronunciations() {
        const std::vector<std::string> tokens = {"ð", "ə", "k", "w", "a", "ɪ", "ɛ", "t", "ɹ", "v", "ɚ", "θ", "ᵻ",
                                                 "ʧ", "ʤ", "ŋ", "æ", "ɑ", "ʊ", "ʌ", "ɾ", "z", "s", "n", "m", "l",
                                                 "O", "A", "I", "W", "Y", "i", "u", "e", "o", "ɔ", "ʃ", "ʒ", "Q"};
        for (const auto& token : tokens)
            if (token != "Q") allowed.insert(token);
        for (unsigned w = 0; w < 2000; ++w) {
            std::vector<std::string> word;
            for (unsigned k = 0; k < 3 + w % 6; ++k) word.push_back(tokens[(w * 7 + k * 11) % tokens.size()]);
            words.push_back(std::move(word));
        }
    }
};

void BM_ComposedFormTokenFilterAgainstByteLookups(benchmark::State& state) {
    const Pronunciations fixture;
    auto byBytes = [&] {
        std::size_t kept = 0;
        for (const auto& word : fixture.words) {
            std::vector<std::string> result;
            for (const auto& token : word)
                if (fixture.allowed.count(token)) result.push_back(token);
            kept += result.size();
        }
        benchmark::DoNotOptimize(kept);
    };
    auto composed = [&] {
        std::size_t kept = 0;
        for (const auto& word : fixture.words) kept += sonvale::allowedTokens(word, fixture.allowed).size();
        benchmark::DoNotOptimize(kept);
    };
    for (auto _ : state) {
        const auto ratio = benchratio::rounds(byBytes, composed, 11, 200);
        benchratio::report(state, "composed_filter_over_byte_filter_time", ratio, 11);
    }
}
BENCHMARK(BM_ComposedFormTokenFilterAgainstByteLookups)->Iterations(1)->Unit(benchmark::kMillisecond);

// The lexicon read from the lexicon cache file is composed once when it loads: a file-sized
// lexicon (a hundred thousand words, a few with combining accents), timed against the copy of
// the same map that the load's filtering to the vocabulary costs anyway. Composing word by word
// through the normaliser would cost many copies; the ratio shows it.
void BM_ComposedFormOfAFileSizedLexiconAgainstACopy(benchmark::State& state) {
    const Pronunciations fixture;
    sonvale::PhonemeLexicon lexicon;
    for (unsigned w = 0; w < 100000; ++w) {
        std::string word = "w" + std::to_string(w);
        if (w % 100 == 0) word += "e\u0301";  // a few spelled with a combining accent
        lexicon.emplace(std::move(word), fixture.words[w % fixture.words.size()]);
    }
    auto copied = [&] {
        auto copy = lexicon;
        benchmark::DoNotOptimize(copy.size());
    };
    auto composed = [&] {
        auto copy = lexicon;
        benchmark::DoNotOptimize(sonvale::canonicalLexicon(std::move(copy)).size());
    };
    constexpr int roundCount = 7;
    for (auto _ : state) {
        const benchratio::Spread ratio = benchratio::rounds(copied, composed, roundCount, 10);
        benchratio::report(state, "copy_and_compose_per_copy", ratio, roundCount);
    }
}
BENCHMARK(BM_ComposedFormOfAFileSizedLexiconAgainstACopy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace word_resolution_canonical_bench
