#pragma once
// The PocketTTS back end's fixed numbers: the models' shapes, the generation loop's thresholds
// and the chunking budget.

#include <string_view>

namespace sonvale {

struct PocketTtsConstants {
    static constexpr int audioSampleRate = 24000;         ///< Hz, synthesised output and cloning input
    static constexpr int samplesPerFrame = 1920;          ///< samples per latent frame (80 ms)
    static constexpr int latentDim = 32;                  ///< values per latent frame
    static constexpr int transformerDim = 1024;           ///< transformer output and conditioning row width
    static constexpr int vocabSize = 4001;                ///< text embedding rows; ids 0...4000
    static constexpr int embeddingDim = 1024;             ///< values per text-embedding or voice-prompt row
    static constexpr int numLsdSteps = 8;                 ///< flow-decoding steps per frame
    static constexpr float temperature = 0.7f;            ///< sampling temperature offered to callers
    static constexpr float eosThreshold = -4.0f;          ///< end of speech when the logit is strictly above
    static constexpr int shortTextPadFrames = 3;          ///< frames after the end for a short chunk
    static constexpr int longTextExtraFrames = 1;         ///< frames after the end for any other chunk
    static constexpr int extraFramesAfterDetection = 2;   ///< added to either count by the generation loop
    static constexpr int shortTextWordThreshold = 5;      ///< a chunk of fewer words is short
    static constexpr int maxTokensPerChunk = 50;          ///< tokenizer tokens per synthesis chunk
    static constexpr int kvCacheLayers = 6;               ///< transformer layers with a key-value cache
    static constexpr int kvCacheMaxLen = 512;             ///< positions per key-value cache
    static constexpr std::string_view defaultVoice = "alba";
    static constexpr int voicePromptLength = 125;         ///< rows of a predefined voice prompt
    static constexpr std::string_view defaultModelsSubdirectory = "Models";
};

}  // namespace sonvale
