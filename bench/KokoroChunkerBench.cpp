// The Kokoro chunker over 20 KB of English prose, timed against one plain pronouncing pass
// over the same text (every word atom normalised and resolved once) in the same run. The
// chunker measures each word again while merging, refining and building, so the ratio shows
// what that exact measuring costs over the single pass it cannot do without.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "RatioRounds.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace kokoro_chunker_bench {

constexpr std::size_t kTextBytes = 20 * 1024;

struct Fixture {
    std::string text;
    sonvale::PhonemeLexicon lexicon;
    sonvale::PhonemeLexicon cased;
    std::unordered_set<std::string> allowed = {",", ".", "!", "?", ";", ":", " "};

    Fixture() {
        const char* words[] = {"the", "quiet", "river", "carried", "morning", "light", "past", "old", "stone",
                               "houses", "where", "children", "played", "and", "dogs", "barked", "at", "boats"};
        const char* marks[] = {",", ".", ";", "!", ":", "?"};
        for (unsigned i = 0; text.size() < kTextBytes; ++i) {
            text += i % 7 == 0 ? "The" : words[(i * 5) % 18];
            for (unsigned w = 1; w < 6 + i % 9; ++w) {
                text += ' ';
                text += words[(i * 3 + w * 7) % 18];
                if (w % 4 == 3) text += ',';
            }
            text += marks[i % 6];
            text += i % 11 == 10 ? "\n" : " ";
        }
        // Every word gets as many tokens as letters, one token per letter.
        for (const char* word : words) {
            std::vector<std::string> tokens;
            for (const char* c = word; *c; ++c) {
                tokens.emplace_back(1, *c);
                allowed.emplace(1, *c);
            }
            lexicon.emplace(word, tokens);
        }
    }
};

void BM_KokoroChunkerAgainstOnePronouncingPass(benchmark::State& state) {
    const Fixture fixture;
    const sonvale::WordResolution resolution{fixture.lexicon, fixture.cased, fixture.allowed, {}, {}};
    sonvale::WordSources sources;
    sources.resolve = [&resolution](const std::string& word, const std::string& normalized,
                                    std::set<std::string>& missing) {
        return resolution.resolvePhonemes(word, normalized, missing);
    };
    auto onePass = [&] {
        std::set<std::string> missing;
        std::size_t tokens = 0;
        for (const auto& atom : sonvale::KokoroChunker::tokenizeAtoms(fixture.text)) {
            if (atom.kind != sonvale::AtomToken::Kind::word) continue;
            if (auto found = resolution.resolvePhonemes(atom.text, sonvale::KokoroChunker::normalize(atom.text), missing))
                tokens += found->size();
        }
        benchmark::DoNotOptimize(tokens);
    };
    auto chunking = [&] {
        auto chunks = sonvale::KokoroChunker::chunk(fixture.text, sources, 124, false, fixture.allowed, {});
        benchmark::DoNotOptimize(chunks.data());
    };
    for (auto _ : state) {
        const auto ratio = benchratio::rounds(onePass, chunking, 11, 20);
        benchratio::report(state, "chunker_over_one_pass_time", ratio, 11);
    }
}
BENCHMARK(BM_KokoroChunkerAgainstOnePronouncingPass)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace kokoro_chunker_bench
