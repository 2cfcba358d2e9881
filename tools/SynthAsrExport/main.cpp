// synth-asr-export WEIGHTS MODELS_FOLDER: writes the trained recogniser's bundles into
// MODELS_FOLDER/<v3 cache folder>/, ready for AsrModels::load; weights that carry a CTC head
// also give the CTC model of vocabulary boosting in MODELS_FOLDER/<110M CTC cache folder>/.
#include <cstdio>
#include <exception>

#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/Repo.hpp"
#include "tools/SynthAsrExport/SynthAsrExport.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WEIGHTS MODELS_FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const auto weights = sonvale::synthasr::readWeights(argv[1]);
        const std::filesystem::path models(argv[2]);
        const std::filesystem::path folder = models / std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
        sonvale::synthasr::exportBundles(weights, folder);
        std::printf("%s\n", folder.c_str());
        if (weights.tensors.count("ctc.weight") > 0) {
            const std::filesystem::path ctc = models / std::string(sonvale::Repo(sonvale::Repo::parakeetCtc110m).folderName());
            sonvale::synthasr::exportCtcBundles(weights, ctc);
            std::printf("%s\n", ctc.c_str());
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "synth-asr-export: %s\n", error.what());
        return 1;
    }
}
