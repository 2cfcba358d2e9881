// Converts one audio file to 16 kHz mono 32-bit floats through AudioConverter and writes the
// raw samples: the whole-process counterpart of `sox in.wav -r 16000 -c 1 out.raw` that the
// file-conversion benchmark runs side by side with sox.
//
//   sonvale_convert_file <input audio file> <output.raw>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "Sonvale/Shared/Audio/AudioConverter.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <input audio file> <output.raw>\n", argv[0]);
        return 2;
    }
    try {
        const auto samples = sonvale::AudioConverter().resampleAudioFile(std::filesystem::path(argv[1]));
        std::FILE* output = std::fopen(argv[2], "wb");
        if (!output) {
            std::perror(argv[2]);
            return 1;
        }
        const bool written = std::fwrite(samples.data(), sizeof(float), samples.size(), output) == samples.size();
        if (std::fclose(output) != 0 || !written) {
            std::perror(argv[2]);
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
