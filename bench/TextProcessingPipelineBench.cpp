// The whole text-processing pipeline on a 500-word dictation with 200 dictionary entries and
// 50 snippets: once with the pipeline built up front (every expression compiled once and
// reused), once building it anew for each dictation (every expression compiled per call),
// and against two references measured in the same run: one compiled alternation of the 200
// spoken forms replacing over the dictation, and one expression pass over its words.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "Platform/Text/RegularExpression.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Quillora/Processing/DictionaryStoreProtocol.hpp"
#include "Quillora/Processing/SnippetStoreProtocol.hpp"
#include "Quillora/Processing/TextProcessingPipeline.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace text_processing_pipeline_bench {

class BenchDictionaryStore : public quillora::DictionaryStoreProtocol {
public:
    BenchDictionaryStore() {
        for (int i = 0; i < 200; ++i)
            entries_.push_back({"project " + std::to_string(i), "Project-" + std::to_string(i) + " ($" +
                                                                     std::to_string(i) + ")"});
    }
    std::vector<quillora::DictionaryReplacement> allEntries() const override { return entries_; }

private:
    std::vector<quillora::DictionaryReplacement> entries_;
};

class BenchSnippetStore : public quillora::SnippetStoreProtocol {
public:
    BenchSnippetStore() {
        for (int i = 0; i < 50; ++i)
            snippets_.push_back({"snip" + std::to_string(i), "expanded snippet number " + std::to_string(i)});
    }
    std::vector<quillora::SnippetExpansion> allSnippets() const override { return snippets_; }

private:
    std::vector<quillora::SnippetExpansion> snippets_;
};

// Sentences of spoken text with fillers, corrections, punctuation commands, dictionary
// phrases and snippet triggers, repeated to 500 words.
std::string dictation() {
    const std::vector<std::string> sentences = {
        "um so I think project 12 is basically ready comma we should send it to Anna actually Ben period",
        "uh the meeting is at 5 wait 6 pm new line please bring snip3 and the notes from project 150 period",
        "you know the numbers look like they are literally better than last week question mark",
        "well I mean we can ship it on Friday open paren maybe Monday close paren full stop",
        "open quote this is fine close quote said the lead colon nobody argued semicolon good exclamation mark",
        "please add snip42 to the end of the message and check project 199 no sorry project 7 again period",
    };
    std::string text;
    int words = 0;
    for (std::size_t i = 0; words < 500; ++i) {
        const std::string& sentence = sentences[i % sentences.size()];
        for (std::size_t start = 0; start < sentence.size() && words < 500;) {
            std::size_t end = sentence.find(' ', start);
            if (end == std::string::npos) end = sentence.size();
            if (!text.empty()) text += ' ';
            text.append(sentence, start, end - start);
            ++words;
            start = end + 1;
        }
    }
    return text;
}

void BM_TextProcessingPipeline_CompiledOnce(benchmark::State& state) {
    const auto pipeline = quillora::TextProcessingPipeline::defaultPipeline(std::make_shared<BenchDictionaryStore>(),
                                                                            std::make_shared<BenchSnippetStore>());
    const std::string input = dictation();
    for (auto _ : state) benchmark::DoNotOptimize(pipeline.process(input, quillora::ProcessingContext{}));
}
BENCHMARK(BM_TextProcessingPipeline_CompiledOnce)->Unit(benchmark::kMillisecond);

void BM_TextProcessingPipeline_CompiledPerCall(benchmark::State& state) {
    const auto dictionary = std::make_shared<BenchDictionaryStore>();
    const auto snippets = std::make_shared<BenchSnippetStore>();
    const std::string input = dictation();
    for (auto _ : state) {
        const auto pipeline = quillora::TextProcessingPipeline::defaultPipeline(dictionary, snippets);
        benchmark::DoNotOptimize(pipeline.process(input, quillora::ProcessingContext{}));
    }
}
BENCHMARK(BM_TextProcessingPipeline_CompiledPerCall)->Unit(benchmark::kMillisecond);

// This thread's processor seconds: unlike the wall clock, other work on a busy machine does
// not count.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Processor seconds per call of `body`, over enough calls to take about 20 ms.
template <typename Body>
double secondsPerCall(Body body) {
    int calls = 1;
    while (true) {
        const double start = threadSeconds();
        for (int i = 0; i < calls; ++i) body();
        const double elapsed = threadSeconds() - start;
        if (elapsed > 0.02) return elapsed / calls;
        calls *= 2;
    }
}

// The pipeline's time per dictation as a ratio of each reference's, per round, with the
// smallest, middle and largest ratio of 11 rounds.
void BM_TextProcessingPipeline_AgainstReferences(benchmark::State& state) {
    const auto dictionary = std::make_shared<BenchDictionaryStore>();
    const auto pipeline =
        quillora::TextProcessingPipeline::defaultPipeline(dictionary, std::make_shared<BenchSnippetStore>());
    const std::string input = dictation();
    const std::u16string wide = text::toUtf16(input);
    std::u16string alternation;
    for (const auto& entry : dictionary->allEntries())
        alternation += (alternation.empty() ? u"\\b(?:" : u"|") + text::RegularExpression::escapedPattern(text::toUtf16(entry.spokenForm));
    alternation += u")\\b";
    const text::RegularExpression spokenForms(alternation, text::RegexOptions::caseInsensitive);
    const auto written = text::ReplacementTemplate::literal(std::u16string_view(u"Project"));
    const text::RegularExpression words(u"\\w+");

    constexpr int rounds = 11;
    std::vector<double> pipelineMs, perAlternation, perWordPass;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const double ours = secondsPerCall([&] { benchmark::DoNotOptimize(pipeline.process(input, {})); });
            const double oneAlternation =
                secondsPerCall([&] { benchmark::DoNotOptimize(spokenForms.replacingMatches(wide, written)); });
            const double oneWordPass = secondsPerCall([&] { benchmark::DoNotOptimize(words.numberOfMatches(wide)); });
            pipelineMs.push_back(ours * 1e3);
            perAlternation.push_back(ours / oneAlternation);
            perWordPass.push_back(ours / oneWordPass);
        }
    }
    auto report = [&](const std::string& name, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        state.counters[name + "_min"] = values.front();
        state.counters[name + "_median"] = values[values.size() / 2];
        state.counters[name + "_max"] = values.back();
    };
    report("pipeline_ms", pipelineMs);
    report("per_alternation", perAlternation);
    report("per_word_pass", perWordPass);
}
BENCHMARK(BM_TextProcessingPipeline_AgainstReferences)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace text_processing_pipeline_bench
