#pragma once
// What synthesis needs besides the models and the voice: the beginning-of-sequence latent,
// the text embedding table and the tokenizer.

#include <vector>

#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace sonvale {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    ///< latentDim values
    std::vector<float> textEmbedTable;  ///< vocabSize rows of embeddingDim, row-major; row t is token t
    SentencePieceTokenizer tokenizer;
};

}  // namespace sonvale
