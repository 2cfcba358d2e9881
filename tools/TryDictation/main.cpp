// synth-asr-dictate AUDIO [MODELS_FOLDER]: recognises a recording with the recogniser trained
// on synthesised speech (the v3 folder the build wrote, or MODELS_FOLDER/<v3 folder>) and
// cleans the words as a dictation is cleaned before insertion. Prints both, and the start of
// every word.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "Quillora/Processing/TextProcessingPipeline.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/ASR/AsrModels.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s AUDIO [MODELS_FOLDER]\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path models = std::filesystem::path(argc == 3 ? argv[2] : SYNTH_ASR_MODELS_DIR) /
                                             std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
        ml::ModelConfiguration configuration;
        configuration.computeUnits = ml::ComputeUnits::cpuOnly;
        sonvale::AsrManager manager;
        manager.initialize(sonvale::AsrModels::load(models, configuration));
        const sonvale::ASRResult result = manager.transcribe(std::filesystem::path(argv[1]), sonvale::AudioSource::microphone);
        std::printf("heard:   %s\n", result.text.c_str());
        if (result.tokenTimings) {
            for (const auto& timing : *result.tokenTimings) {
                std::printf("         %6.2f s  %s\n", timing.startTime, timing.token.c_str());
            }
        }
        const std::string cleaned =
            quillora::TextProcessingPipeline::defaultPipeline().process(result.text, quillora::ProcessingContext{});
        std::printf("cleaned: %s\n", cleaned.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "synth-asr-dictate: %s\n", error.what());
        return 1;
    }
}
