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

/// The weights file: its word list, encoder sizes and tensors by name.
struct TrainedWeights {
    std::vector<std::string> words;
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

}  // namespace sonvale::synthasr
