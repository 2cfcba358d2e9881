// The SentencePiece tokenizer on a model of real size trained by spm_train
// (tools/pocket_tts_spm_model.sh), timed against the SentencePiece library encoding the
// same paragraphs with the same model in the same run.
#include <benchmark/benchmark.h>
#include <sentencepiece_processor.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "RatioRounds.hpp"
#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace pocket_tts_tokenizer_bench {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

/// Paragraphs of English prose the size of what a synthesis chunk tokenizes.
std::vector<std::string> paragraphs() {
    std::istringstream text(readFile("/usr/share/common-licenses/GPL-3"));
    std::vector<std::string> out;
    std::string line;
    std::string paragraph;
    while (std::getline(text, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) {
            if (paragraph.size() > 80) out.push_back(paragraph);
            paragraph.clear();
            continue;
        }
        paragraph += (paragraph.empty() ? "" : " ") + line.substr(line.find_first_not_of(" \t"));
    }
    return out;
}

void BM_SentencePieceTokenizerAgainstTheLibrary(benchmark::State& state) {
    const std::string modelPath = std::string(SONVALE_BENCH_FIXTURES) + "/english-unigram-2000.model";
    const std::string model = readFile(modelPath);
    const sonvale::SentencePieceTokenizer ours(model);
    sentencepiece::SentencePieceProcessor library;
    if (!library.LoadFromSerializedProto(model).ok()) {
        state.SkipWithError("the SentencePiece library cannot read the model");
        return;
    }
    const std::vector<std::string> texts = paragraphs();
    std::size_t characters = 0;
    for (const auto& text : texts) characters += text.size();
    auto byLibrary = [&] {
        std::size_t count = 0;
        std::vector<int> ids;
        for (const auto& text : texts) {
            library.Encode(text, &ids);
            count += ids.size();
        }
        benchmark::DoNotOptimize(count);
    };
    auto byOurs = [&] {
        std::size_t count = 0;
        for (const auto& text : texts) count += ours.encode(text).size();
        benchmark::DoNotOptimize(count);
    };
    for (auto _ : state) {
        const auto ratio = benchratio::rounds(byLibrary, byOurs, 11, 10);
        benchratio::report(state, "tokenizer_over_library_time", ratio, 11);
    }
    state.counters["paragraphs"] = static_cast<double>(texts.size());
    state.counters["characters"] = static_cast<double>(characters);
}
BENCHMARK(BM_SentencePieceTokenizerAgainstTheLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace pocket_tts_tokenizer_bench
