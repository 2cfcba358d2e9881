// synth-asr-stream AUDIO [MODELS_FOLDER] [PIECE_MS] [default|streaming] [windows]: recognises a recording (any rate, any
// channel count) twice with the recogniser trained on synthesised speech: offline, as one
// file, and through the streaming recogniser with the default configuration (or the named preset), fed in pieces of
// PIECE_MS milliseconds (100 by default) as a microphone would. Prints the offline text, every
// update of the stream, and the text finish() returns.
//
// With "windows" it prints instead, for every window the streaming recogniser would cut from
// the recording, the window's first sample, length and last-window flag and every token the
// recogniser decodes in it with its frame, before any duplicate removal (as
// "window START COUNT LAST: ID@FRAME ..."), for comparison with a reference decoder.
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
#include "Sonvale/ASR/Streaming/StreamingWindowPlanner.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"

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

// The windows the streaming recogniser cuts, decoded one after another with the carried
// decoder state. Each window after the first that yielded tokens is told that tokens came
// before it (so it is not padded, as in a stream), through a list no token can repeat, so
// nothing is removed from what it decoded.
void printWindows(const sonvale::AsrModels& models, const std::filesystem::path& audio,
                  const sonvale::StreamingAsrConfig& config) {
    const std::vector<float> samples = sonvale::AudioConverter().resampleAudioFile(audio);
    sonvale::AsrManager manager(config.asrConfig());
    manager.initialize(models);
    const auto rate = double(config.asrConfig().sampleRate);
    sonvale::StreamingWindowPlanner planner(std::int64_t(config.chunkSeconds * rate),
                                            std::int64_t(config.leftContextSeconds * rate),
                                            std::int64_t(config.rightContextSeconds * rate));
    planner.append(samples);
    bool heardTokens = false;
    while (auto window = planner.nextWindow() ? planner.nextWindow() : planner.nextFlushWindow()) {
        const std::vector<int> previous = heardTokens ? std::vector<int>{-1} : std::vector<int>{};
        const sonvale::StreamingChunkResult result =
            manager.transcribeStreamingChunk(window->samples, sonvale::AudioSource::microphone, previous,
                                             window->isLastChunk);
        std::printf("window %lld %zu %d:", static_cast<long long>(window->startSample), window->samples.size(),
                    int(window->isLastChunk));
        for (std::size_t i = 0; i < result.tokens.size(); ++i) std::printf(" %d@%d", result.tokens[i], result.timestamps[i]);
        std::printf("\n");
        heardTokens = heardTokens || !result.tokens.empty();
        planner.windowSucceeded(*window);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 6) {
        std::fprintf(stderr, "usage: %s AUDIO [MODELS_FOLDER] [PIECE_MS] [default|streaming] [windows]\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path audio(argv[1]);
        const std::filesystem::path models =
            std::filesystem::path(argc >= 3 && argv[2][0] ? argv[2] : SYNTH_ASR_MODELS_DIR) /
            std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
        const double pieceMs = argc >= 4 ? std::atof(argv[3]) : 100.0;
        const bool streamingPreset = argc >= 5 && std::string(argv[4]) == "streaming";
        ml::ModelConfiguration configuration;
        configuration.computeUnits = ml::ComputeUnits::cpuOnly;
        const sonvale::AsrModels loaded = sonvale::AsrModels::load(models, configuration);
        if (argc == 6 && std::string(argv[5]) == "windows") {
            printWindows(loaded, audio,
                         streamingPreset ? sonvale::StreamingAsrConfig::streaming()
                                         : sonvale::StreamingAsrConfig::defaultConfig());
            return 0;
        }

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
