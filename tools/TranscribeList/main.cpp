// open-asr-transcribe [--vocabulary TERMS.txt] AUDIO...: recognises each recording through
// AsrManager with the open-vocabulary recogniser the build exported, and prints one JSON line
// per recording: "file", "text", the pieces with their start times ("tokens"), and with a
// vocabulary the terms boosting detected and applied. An AUDIO argument "-" reads the paths
// from standard input, one a line.
//
// The vocabulary is a plain-text list (one term a line) loaded as a user's is: its terms get
// the CTC model's token ids, and configureVocabularyBoosting rescores every result with the
// CTC model the build exported beside the recogniser. XDG_DATA_HOME is pointed at the build's
// folder, so that the engine finds that CTC model where it keeps the cache.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/CustomVocabulary/Boosting/ConfigureVocabularyBoosting.hpp"
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> files;
    std::string vocabularyFile;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--vocabulary" && index + 1 < argc) {
            vocabularyFile = argv[++index];
        } else if (argument == "-") {
            for (std::string line; std::getline(std::cin, line);) {
                if (!line.empty()) files.push_back(line);
            }
        } else {
            files.push_back(argument);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--vocabulary TERMS.txt] AUDIO... (or - for paths on standard input)\n", argv[0]);
        return 2;
    }
    try {
        ::setenv("XDG_DATA_HOME", OPEN_ASR_DATA_HOME, 1);
        const std::filesystem::path models =
            std::filesystem::path(OPEN_ASR_MODELS_DIR) / std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
        ml::ModelConfiguration configuration;
        configuration.computeUnits = ml::ComputeUnits::cpuOnly;
        sonvale::AsrManager manager;
        manager.initialize(sonvale::AsrModels::load(models, configuration));
        if (!vocabularyFile.empty()) {
            auto loaded = sonvale::CustomVocabularyContext::loadWithCtcTokens(vocabularyFile, sonvale::CtcModelVariant::ctc110m);
            sonvale::configureVocabularyBoosting(manager, std::move(loaded.vocab), loaded.models);
        }
        for (const std::string& file : files) {
            const sonvale::ASRResult result = manager.transcribe(std::filesystem::path(file), sonvale::AudioSource::microphone);
            nlohmann::json line{{"file", file}, {"text", result.text}};
            nlohmann::json tokens = nlohmann::json::array();
            if (result.tokenTimings) {
                for (const auto& timing : *result.tokenTimings) tokens.push_back({timing.token, timing.startTime});
            }
            line["tokens"] = tokens;
            if (result.ctcDetectedTerms) line["detected"] = *result.ctcDetectedTerms;
            if (result.ctcAppliedTerms) line["applied"] = *result.ctcAppliedTerms;
            std::printf("%s\n", line.dump().c_str());
            std::fflush(stdout);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "open-asr-transcribe: %s\n", error.what());
        return 1;
    }
}
