// synth-asr-stream AUDIO [MODELS_FOLDER] [PIECE_MS] [default|streaming]: recognises a recording (any rate, any
// channel count) twice with the recogniser trained on synthesised speech: offline, as one
// file, and through the streaming recogniser with the default configuration (or the named preset), fed in pieces of
// PIECE_MS milliseconds (100 by default) as a microphone would. Prints the offline text, every
// update of the stream, and the text finish() returns.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "Platform/Audio/AudioFile.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrManager.hpp"

namespace {

void printUpdate(const sonvale::StreamingTranscriptionUpdate& update) {
    if (update.error) {
        std::printf("error:   %s\n", update.error->description().c_str());
        return;
    }
    const double start = update.tokenTimings.empty() ? -1.0 : update.tokenTimings.front().startTime;
    const double end = update.tokenTimings.empty() ? -1.0 : update.tokenTimings.back().endTime;
    std::printf("update:  %s %.3f [%.2f, %.2f] %s\n", update.isConfirmed ? "confirmed" : "volatile ",
                double(update.confidence), start, end, update.text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: %s AUDIO [MODELS_FOLDER] [PIECE_MS] [default|streaming]\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path audio(argv[1]);
        const std::filesystem::path models =
            std::filesystem::path(argc >= 3 && argv[2][0] ? argv[2] : SYNTH_ASR_MODELS_DIR) /
            std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
        const double pieceMs = argc >= 4 ? std::atof(argv[3]) : 100.0;
        const bool streamingPreset = argc == 5 && std::string(argv[4]) == "streaming";
        ml::ModelConfiguration configuration;
        configuration.computeUnits = ml::ComputeUnits::cpuOnly;
        const sonvale::AsrModels loaded = sonvale::AsrModels::load(models, configuration);

        sonvale::AsrManager offline;
        offline.initialize(loaded);
        std::printf("offline: %s\n", offline.transcribe(audio, sonvale::AudioSource::microphone).text.c_str());

        sonvale::StreamingAsrManager stream(streamingPreset ? sonvale::StreamingAsrConfig::streaming()
                                                            : sonvale::StreamingAsrConfig::defaultConfig());
        auto updates = stream.transcriptionUpdates();
        stream.start(loaded, sonvale::AudioSource::microphone);
        avf::AudioFile file = avf::AudioFile::openForReading(audio);
        const auto frames = static_cast<std::uint32_t>(std::max(1.0, file.processingFormat().sampleRate() * pieceMs / 1000.0));
        while (true) {
            auto piece = avf::PCMBuffer::make(file.processingFormat(), frames);
            if (!piece) throw std::runtime_error("no buffer");
            file.read(*piece);
            if (piece->frameLength() == 0) break;
            stream.streamAudio(*piece);
            while (auto update = updates.tryNext()) printUpdate(*update);
        }
        const std::string text = stream.finish();
        while (auto update = updates.tryNext()) printUpdate(*update);
        std::printf("confirmed: %s\n", stream.confirmedTranscript().c_str());
        std::printf("volatile:  %s\n", stream.volatileTranscript().c_str());
        std::printf("stream:  %s\n", text.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "synth-asr-stream: %s\n", error.what());
        return 1;
    }
}
