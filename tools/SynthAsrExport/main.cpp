// synth-asr-export WEIGHTS MODELS_FOLDER: writes the trained recogniser's bundles into
// MODELS_FOLDER/<v3 cache folder>/, ready for AsrModels::load.
#include <cstdio>
#include <exception>

#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "tools/SynthAsrExport/SynthAsrExport.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WEIGHTS MODELS_FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const auto weights = sonvale::synthasr::readWeights(argv[1]);
        const std::filesystem::path folder = std::filesystem::path(argv[2]) /
                                             std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
        sonvale::synthasr::exportBundles(weights, folder);
        std::printf("%s\n", folder.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "synth-asr-export: %s\n", error.what());
        return 1;
    }
}
