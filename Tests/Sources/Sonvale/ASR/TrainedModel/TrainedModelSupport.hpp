#pragma once
// Fixtures of the trained recogniser: the held-out sentences and the recordings of each
// dictation condition (FLAC, words, espeak-ng's word starts) and PyTorch's reference outputs,
// all written by tools/asr_train/make_fixtures.py.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace trainedasr {

/// The v3 repository folder the build wrote from the committed weights.
std::filesystem::path repositoryFolder();
/// Tests/.../TrainedModel/Fixtures.
std::filesystem::path fixtureFolder();
ml::ModelConfiguration cpuOnly();

struct HeldOutSentence {
    std::filesystem::path file;
    std::vector<std::string> words;
    std::vector<double> starts;  // seconds, one per word
};
std::vector<HeldOutSentence> heldOutSentences();

/// conditions.json: the held-out recordings of each dictation condition ("late", "pauses",
/// "long", "natural"), by condition name.
std::map<std::string, std::vector<HeldOutSentence>> conditionRecordings();

/// A file's samples (mono, at its own rate: the fixtures are 16 kHz).
std::vector<float> readSamples(const std::filesystem::path& file);

/// Lower-case words of a transcript.
std::vector<std::string> wordsOf(const std::string& text);
/// Word-level edit distance (substitutions, insertions, deletions).
int wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

/// Pairs (reference index, hypothesis index) of the words a minimal edit alignment keeps.
std::vector<std::pair<std::size_t, std::size_t>> matchedWords(const std::vector<std::string>& reference,
                                                              const std::vector<std::string>& hypothesis);

struct ReferenceTensor {
    ml::Shape shape;
    std::vector<float> values;
};
/// parity.bin: float32 tensors by name.
std::map<std::string, ReferenceTensor> readReference(const std::filesystem::path& file);

/// A float32 multi-array holding the values (row-major in the shape).
ml::MultiArray floatArray(const ml::Shape& shape, const std::vector<float>& values);
ml::MultiArray int32Array(const ml::Shape& shape, const std::vector<int>& values);

}  // namespace trainedasr
