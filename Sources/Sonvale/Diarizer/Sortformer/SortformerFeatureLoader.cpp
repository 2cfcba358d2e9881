/*
 * Converts a whole recording to mel frames once, in the constructor, then cuts them on demand:
 * each next() call copies out one core with its context and moves the cursor on, until it returns
 * nullopt.
 */
#include "Sonvale/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

#include <algorithm>

#include <string>

#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Sonvale/Diarizer/Core/SortformerError.hpp"

namespace sonvale {

void requireCuttableChunks(const SortformerConfig& config) {
    // The first field that fails ends the check, so the error names only that one.
    const auto require = [](std::int64_t value, std::int64_t least, const char* field) {
        if (value < least) {
            throw SortformerError::configurationError(std::string(field) + " must be >= " + std::to_string(least) +
                                                      ", got " + std::to_string(value));
        }
    };
    require(config.chunkLen, 1, "chunkLen");
    require(config.chunkLeftContext, 0, "chunkLeftContext");
    require(config.chunkRightContext, 0, "chunkRightContext");
}

// The temporary front end lives until the delegated constructor returns, which has by then moved
// the mel frames into featSeq.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : SortformerFeatureLoader(config, audio, *std::make_unique<NeMoMelSpectrogram>()) {}

// The check sits in the first initializer that reads config, so a bad configuration throws before
// any mel frame is computed.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio,
                                                 NeMoMelSpectrogram& melSpectrogram)
    : lc((requireCuttableChunks(config), config.chunkLeftContext * config.subsamplingFactor)),
      rc(config.subsamplingFactor * config.chunkRightContext),
      chunkLen(config.subsamplingFactor * config.chunkLen),
      melFeatures(config.melFeatures) {
    auto mel = melSpectrogram.computeFlatTransposed(audio, 0.0f);
    featSeq = std::move(mel.mel);
    featLength = mel.melLength;
    featSeqLength = mel.numFrames;
    numChunks = std::max<std::int64_t>(0, (featLength - rc) / chunkLen);
}

// With lc 8, rc 56, chunkLen 48 and 200 frames, the chunks span frames 0-104, 40-152 and 88-200; a
// fourth would need frame 248.
std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    const std::int64_t end = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= end) return std::nullopt;
    if (featLength < end + rc) return std::nullopt;
    // Less than lc near the start, where fewer frames precede the core.
    const std::int64_t left = std::min(lc, startFeat);
    const std::int64_t from = startFeat - left;
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq.begin() + from * melFeatures, featSeq.begin() + (end + rc) * melFeatures);
    // The second bound is featSeqLength - from, so copied frames beyond the front end's frame
    // count are not reported as valid.
    chunk.chunkLength = std::max<std::int64_t>(0, std::min(end + rc - from, featSeqLength - startFeat + left));
    chunk.leftOffset = left;
    chunk.rightOffset = rc;
    // Advances by the core alone, so neighbouring chunks share context frames but never core
    // frames.
    startFeat = end;
    endFeat = end;
    return chunk;
}

}  // namespace sonvale
