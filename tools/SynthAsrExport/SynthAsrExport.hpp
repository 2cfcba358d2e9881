#pragma once
// Turns the committed weights of the small synthesised-speech recogniser into the four
// ML Program bundles and the vocabulary file, laid out as the model cache holds the v3
// models, so the engine loads them like any downloaded set.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/MultiArray.hpp"

namespace sonvale::synthasr {

/// The container of the weights file and of the reference fixtures: one line of JSON, a
/// newline, then the bytes the header's offsets point into.
struct JsonLineFile {
    nlohmann::json header;
    std::string data;
};
/// Throws std::runtime_error when the file cannot be read or its first line is not JSON.
JsonLineFile readJsonLineFile(const std::filesystem::path& file);

/// One tensor of the weights file, widened to float32 exactly as stored.
struct StoredTensor {
    ml::Shape shape;
    std::string storage;  // "fp32", "fp16" or "int8-rows"
    std::vector<float> values;
};

/// The weights file: its token list, encoder sizes and tensors by name. A file of whole words
/// ("words") has one piece per word, each starting a word; a file of subword pieces ("pieces")
/// keeps them as they are, with their unigram scores for a tokenizer.
struct TrainedWeights {
    std::vector<std::string> words;   // the tokens, ids 0 ... N-1
    std::vector<std::string> pieces;  // the vocabulary file's entries, one per token
    std::vector<double> pieceScores;  // empty for a file of whole words
    int modelDim = 0;
    int heads = 0;
    int ffnDim = 0;
    int convKernel = 0;
    int blocks = 0;
    std::map<std::string, StoredTensor> tensors;

    const StoredTensor& at(const std::string& name) const;
};

/// Reads a weights file; throws std::runtime_error naming what is wrong with it.
TrainedWeights readWeights(const std::filesystem::path& file);

/// Writes Preprocessor, Encoder, Decoder and JointDecision bundles plus the vocabulary into
/// `repositoryFolder` (named as the cache names the v3 repository). Returns that folder.
std::filesystem::path exportBundles(const TrainedWeights& weights, const std::filesystem::path& repositoryFolder);

/// Writes the CTC model of vocabulary boosting from the same weights (which must hold the
/// CTC head "ctc.weight", "ctc.bias" and piece scores) into `folder`, laid out as the cache
/// holds a CTC repository: MelSpectrogram and AudioEncoder bundles, "vocab.json",
/// "tokenizer.json" and "tokenizer_config.json". Returns `folder`.
std::filesystem::path exportCtcBundles(const TrainedWeights& weights, const std::filesystem::path& folder);

}  // namespace sonvale::synthasr
