#pragma once
// A small Kokoro world for the pipeline and manager tests: the home folder in a scratch
// folder, a fake hub on 127.0.0.1 serving a vocabulary of single-letter tokens, a lexicon
// that spells its words letter by letter, and voice files whose vectors (of width 4) carry the
// input length in their first value; synthetic speaker models of both variants with chosen
// token lengths.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVocabulary.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroModelUtilities.hpp"
#include "Sonvale/TTS/Kokoro/Voices/KokoroVoiceEmbeddings.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/KokoroSpeaker.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace kokorotest {

inline const char* hubRepo = "Veyrant/kokoro-82m-coreml";

/// Letter "a" has id 100, "b" 101, ...; " " is 99.
inline std::int32_t letterId(char letter) { return letter == ' ' ? 99 : 100 + (letter - 'a'); }

inline nlohmann::json vocabularyJson() {
    nlohmann::json vocab = nlohmann::json::object();
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = letterId(c);
    vocab[" "] = letterId(' ');
    return {{"vocab", vocab}};
}

inline nlohmann::json lexiconJson(const std::vector<std::string>& words) {
    nlohmann::json lower = nlohmann::json::object();
    for (const auto& word : words) {
        std::vector<std::string> letters;
        for (char c : word) letters.emplace_back(1, c);
        lower[word] = letters;
    }
    return {{"lower", lower}, {"caseSensitive", {{"Kokoro", {"k", "o"}}}}};
}

/// A voice whose vector for length n is {n / 100, 0, 0, 0}, for lengths 1 ... 200.
inline nlohmann::json voiceJson() {
    nlohmann::json voice = nlohmann::json::object();
    for (int n = 1; n <= 200; ++n) voice[std::to_string(n)] = {n / 100.0, 0.0, 0.0, 0.0};
    return voice;
}

class KokoroHubFixture {
public:
    KokoroHubFixture() {
        sonvale::KokoroVocabulary::shared().resetForTesting();
        sonvale::KokoroSynthesizer::lexiconCache().resetForTesting();
        sonvale::KokoroSynthesizer::clearVoiceEmbeddingCachesForTesting();
        hub.addFile(hubRepo, "vocab_index.json", vocabularyJson().dump());
        hub.addFile(hubRepo, "us_lexicon_cache.json", lexiconJson(lexiconWords).dump());
        hub.addFile(hubRepo, "voices/af_heart.json", voiceJson().dump());
        hub.addFile(hubRepo, "voices/bf_emma.json", voiceJson().dump());
    }
    ~KokoroHubFixture() {
        sonvale::KokoroVocabulary::shared().resetForTesting();
        sonvale::KokoroSynthesizer::lexiconCache().resetForTesting();
        sonvale::KokoroSynthesizer::clearVoiceEmbeddingCachesForTesting();
    }

    /// Both speaker models with these token lengths and parameters.
    sonvale::TtsModels models(std::int64_t shortTokens, std::int64_t longTokens,
                              const nlohmann::json& parameters = nlohmann::json::object()) {
        using Variant = sonvale::ModelNames::TTS::Variant;
        auto folder = scratch.path() / ("models" + std::to_string(++modelFolders));
        return sonvale::TtsModels({{Variant::fiveSecond, kokorospeaker::load(folder, Variant::fiveSecond, shortTokens, parameters, 4)},
                                   {Variant::fifteenSecond,
                                    kokorospeaker::load(folder, Variant::fifteenSecond, longTokens, parameters, 4)}});
    }

    std::filesystem::path kokoroFolder() const {
        return scratch.path() / "home" / ".cache" / "sonvale" / "Models" / "kokoro";
    }

    std::vector<std::string> lexiconWords{"hello", "world", "good", "day", "to", "you", "a", "kokoro", "abcdefghijklmnopqrstuvwxyz"};
    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    kokorospeaker::Speaker speaker;
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    int modelFolders = 0;
};

/// The samples of 16-bit mono WAV data, as read back.
inline std::vector<std::int16_t> wavSamples(const std::vector<std::uint8_t>& wav) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8)));
    }
    return samples;
}

}  // namespace kokorotest
