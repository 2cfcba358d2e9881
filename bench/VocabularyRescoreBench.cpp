// Vocabulary rescoring of a 200-word transcript against 10, 100 and 1000 terms: the
// word-centric pass over a BK-tree timed against the term-centric pass (the reference) in the
// same run, and the number of edit distances each computes for one transcript. The audio's
// CTC log-probabilities are planted from the words really spoken, so both passes reach the
// CTC evaluation for the misheard terms.
//
//   build/bench/sonvale_bench --benchmark_filter=VocabularyRescore

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "RatioRounds.hpp"
#include "Sonvale/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonvale/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Sonvale/Shared/Signal/StringUtils.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace vocabulary_rescore_bench {

using sonvale::VocabularyRescorer;

// Together these lay the audio out on a fixed grid: a spoken word owns 12 frames of 0.08 s, or
// 0.96 s, so the transcript covers 2400 frames and 192 s. Log-probabilities and token times are
// both derived from this grid and must stay on it together.
constexpr int transcriptWords = 200;
constexpr int framesPerWord = 12;
constexpr double frameSeconds = 0.08;

// A lower-casing tokenizer of single letters after the boundary mark, written to a folder of
// its own for the run.
std::shared_ptr<const sonvale::CtcTokenizer> letterTokenizer(int& blankId) {
    std::string vocab = R"(["<unk>", -1.0], ["\u2581", -1.0])";
    for (char c = 'a'; c <= 'z'; ++c) vocab += std::string(R"(, [")") + c + R"(", -1.0])";
    // The blank comes one past the last letter, at 28, so a frame needs 29 entries. Adding a piece
    // to the list above means changing this sum too.
    blankId = 2 + 26;
    // The process id keeps two runs at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("rescore-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before load reads it.
    std::ofstream(folder / "tokenizer.json")
        << R"({"normalizer": {"type": "Lowercase"}, "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581",)"
        << R"( "add_prefix_space": true}, "model": {"type": "Unigram", "unk_id": 0, "vocab": [)" << vocab << "]}}";
    std::ofstream(folder / "tokenizer_config.json") << "{}";
    auto tokenizer = sonvale::CtcTokenizer::load(folder);
    std::filesystem::remove_all(folder);
    return tokenizer;
}

// Made-up product names of two to four syllables; one in ten is a two-word phrase.
std::vector<std::string> termTexts(int count, std::mt19937& random) {
    static const char* const syllables[] = {"ka", "ru", "ne", "tes", "lo", "mi", "vor", "zen", "dra", "pix",
                                            "quo", "ar", "bel", "tin", "sor", "gla", "fen", "mur", "ost", "ply"};
    // The upper bound is the last index of the 20 syllables; both must change together.
    std::uniform_int_distribution<int> syllable(0, 19);
    std::uniform_int_distribution<int> length(2, 4);
    const auto word = [&] {
        std::string text;
        // The length is drawn once, when the loop starts, and then one syllable per turn, giving
        // words of 4 to 12 letters.
        for (int i = length(random); i > 0; --i) text += syllables[syllable(random)];
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
        return text;
    };
    std::vector<std::string> texts;
    // Ten terms hold one phrase, at index 9, and a thousand hold a hundred. Repeated names are not
    // filtered out.
    for (int i = 0; i < count; ++i) texts.push_back(i % 10 == 9 ? word() + " " + word() : word());
    return texts;
}

// One input shared by two rescorers. The timings and the transcript carry the words as heard,
// while logProbs carries them as spoken, and the difference between the two is what rescoring has
// to find.
struct Fixture {
    std::vector<sonvale::TokenTiming> timings;
    sonvale::CtcLogProbFrames logProbs;
    std::string transcript;
    VocabularyRescorer termCentric;
    VocabularyRescorer wordCentric;
    sonvale::ContextBiasingConstants::VocabSizeConfig settings{};

    // Both passes go through here, so they get the same request and differ only in the rescorer.
    VocabularyRescorer::RescoreOutput run(const VocabularyRescorer& rescorer) const {
        return rescorer.ctcTokenRescore({.transcript = transcript,
                                         .tokenTimings = timings,
                                         .logProbs = logProbs,
                                         .frameDuration = frameSeconds,
                                         .cbw = settings.cbw,
                                         .marginSeconds = sonvale::ContextBiasingConstants::defaultMarginSeconds,
                                         .minSimilarity = settings.minSimilarity});
    }
};

// 200 everyday words; every tenth is a vocabulary term the recogniser misheard by one letter.
Fixture makeFixture(int termCount) {
    // A fixed seed per vocabulary size repeats the same terms and transcript on every run, which
    // keeps the figures comparable.
    std::mt19937 random(20261214U + static_cast<unsigned>(termCount));
    int blankId = 0;
    const auto tokenizer = letterTokenizer(blankId);
    std::vector<sonvale::CustomVocabularyTerm> terms;
    for (const auto& text : termTexts(termCount, random))
        terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer->encode(text));
    const sonvale::CustomVocabularyContext vocabulary{terms, 0.5F, -12.0F, 0.52F, 0.54F, 3};

    static const char* const everyday[] = {"the",   "team",  "will", "deploy", "our",    "service", "with",
                                           "new",   "build", "and",  "check",  "logs",   "before",  "release",
                                           "we",    "saw",   "that", "queue",  "grows",  "during",  "peak",
                                           "hours", "so",    "add",  "more",   "workers", "please", "review"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(everyday) - 1);
    // Needs at least one term: with none, size() - 1 would wrap round to a huge bound.
    std::uniform_int_distribution<std::size_t> pickTerm(0, terms.size() - 1);
    Fixture fixture;
    fixture.logProbs.assign(static_cast<std::size_t>(transcriptWords * framesPerWord),
                            std::vector<float>(static_cast<std::size_t>(blankId) + 1, -20.0F));
    // Every frame starts as a near-certain blank; the loop below overwrites only the frames that
    // carry a letter.
    for (auto& frame : fixture.logProbs) frame[static_cast<std::size_t>(blankId)] = -0.05F;
    for (int i = 0; i < transcriptWords; ++i) {
        std::string spoken = everyday[pick(random)];
        std::string heard = spoken;
        // Picks words 5, 15 and so on up to 195, which makes 20 of the 200.
        if (i % 10 == 5) {
            spoken = terms[pickTerm(random)].textLowercased();
            heard = spoken;
            // Swaps the middle character for an e, or for an a if it already is one, so the result
            // always differs: "karune" has its u at index 3 and becomes "karene".
            heard[heard.size() / 2] = heard[heard.size() / 2] == 'e' ? 'a' : 'e';
        }
        int frame = i * framesPerWord;
        for (std::int64_t id : tokenizer->encode(spoken)) {
            // Ids take one frame each, mark included: "deploy" fills 7 of its 12 frames and leaves
            // 5 blank. Longer terms are cut off here, as they would otherwise spill into the next
            // word's frames or, at the last word, past the end of the matrix.
            if (frame >= (i + 1) * framesPerWord) break;
            auto& row = fixture.logProbs[static_cast<std::size_t>(frame++)];
            row[static_cast<std::size_t>(blankId)] = -20.0F;
            row[static_cast<std::size_t>(id)] = -0.05F;
        }
        // A misheard phrase arrives as its two words, sharing the frames.
        const auto space = heard.find(' ');
        const double start = i * framesPerWord * frameSeconds;
        const double end = (i + 1) * framesPerWord * frameSeconds;
        // Adds the word to the timings and the transcript in one step, so the two list the same
        // words in the same order.
        const auto addToken = [&](std::string word, double from, double to) {
            sonvale::TokenTiming timing;
            timing.token = " " + word;
            timing.startTime = from;
            timing.endTime = to;
            fixture.timings.push_back(timing);
            fixture.transcript += (fixture.transcript.empty() ? "" : " ") + word;
        };
        if (space == std::string::npos) {
            addToken(heard, start, end);
        } else {
            // Each half gets 0.48 s, and the transcript gains a word over the nominal 200.
            addToken(heard.substr(0, space), start, (start + end) / 2);
            addToken(heard.substr(space + 1), (start + end) / 2, end);
        }
    }
    fixture.settings = sonvale::ContextBiasingConstants::rescorerConfig(termCount);
    fixture.termCentric = VocabularyRescorer{.vocabulary = vocabulary, .ctcTokenizer = tokenizer};
    // Differs from the term-centric rescorer only in the tree, which is built here and so stays
    // out of the timed rounds.
    fixture.wordCentric = VocabularyRescorer{.vocabulary = vocabulary,
                                             .ctcTokenizer = tokenizer,
                                             .useBKTree = true,
                                             .bkTree = std::make_shared<const sonvale::BKTree>(vocabulary.terms)};
    return fixture;
}

std::uint64_t distancesOf(const Fixture& fixture, const VocabularyRescorer& rescorer, std::size_t& replacements) {
    // Has to be a reference: the total keeps running across calls, and a copy would not move
    // during the run, leaving a difference of zero.
    auto& counter = sonvale::StringUtils::computedDistances();
    const std::uint64_t before = counter;
    replacements = fixture.run(rescorer).replacements.size();
    return counter - before;
}

void BM_VocabularyRescoreWordCentricPerTermCentric(benchmark::State& state) {
    const int termCount = static_cast<int>(state.range(0));
    const Fixture fixture = makeFixture(termCount);
    std::size_t termCentricReplacements = 0;
    std::size_t wordCentricReplacements = 0;
    // Counted in one untimed run per pass, before the rounds begin.
    const std::uint64_t termCentricDistances = distancesOf(fixture, fixture.termCentric, termCentricReplacements);
    const std::uint64_t wordCentricDistances = distancesOf(fixture, fixture.wordCentric, wordCentricReplacements);
    // A pass over the largest vocabulary takes seconds: fewer rounds, one call per block.
    const int roundCount = termCount >= 1000 ? 5 : termCount >= 100 ? 11 : benchratio::defaultRounds;
    // The same for all sizes; only the round count shrinks, to 11 at 100 terms and 5 at 1000.
    const int iterations = 10;
    for (auto _ : state) {
        // The reference goes first and the pass under test second, matching the reported name.
        // DoNotOptimize keeps the compiler from dropping the unused results.
        const auto ratio = benchratio::rounds([&] { benchmark::DoNotOptimize(fixture.run(fixture.termCentric)); },
                                              [&] { benchmark::DoNotOptimize(fixture.run(fixture.wordCentric)); },
                                              roundCount, iterations);
        benchratio::report(state, "time_word_centric_per_term_centric_" + std::to_string(termCount), ratio, roundCount);
    }
    state.counters["distances_term_centric"] = static_cast<double>(termCentricDistances);
    state.counters["distances_word_centric"] = static_cast<double>(wordCentricDistances);
    // Below 1 when the tree saves distance computations.
    state.counters["distances_word_per_term_centric"] =
        static_cast<double>(wordCentricDistances) / static_cast<double>(termCentricDistances);
    // The counts let a reader see whether both passes replaced equally often; nothing here
    // enforces it.
    state.counters["replacements_term_centric"] = static_cast<double>(termCentricReplacements);
    state.counters["replacements_word_centric"] = static_cast<double>(wordCentricReplacements);
    std::printf("%d terms: edit distances per transcript: term-centric %llu, word-centric %llu (%.3f); replacements %zu "
                "and %zu\n",
                termCount, static_cast<unsigned long long>(termCentricDistances),
                static_cast<unsigned long long>(wordCentricDistances),
                static_cast<double>(wordCentricDistances) / static_cast<double>(termCentricDistances),
                termCentricReplacements, wordCentricReplacements);
}
// One iteration is enough because the rounds inside do the repeating.
BENCHMARK(BM_VocabularyRescoreWordCentricPerTermCentric)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace vocabulary_rescore_bench
