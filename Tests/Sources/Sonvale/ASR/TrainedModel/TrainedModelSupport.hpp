#pragma once
// Fixtures of the trained recogniser: the held-out sentences and the recordings of each
// dictation condition (FLAC, words, espeak-ng's word starts) and PyTorch's reference outputs,
// all written by tools/asr_train/make_fixtures.py.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Tests/Support/Speech/RecognitionFixtures.hpp"

namespace trainedasr {

// The recordings, model configuration and scoring every trained recogniser's tests share.
using testsupport::cpuOnly;
using testsupport::floatArray;
using testsupport::readSamples;
using testsupport::wordErrors;
using testsupport::wordsOf;

/// The v3 repository folder the build wrote from the committed weights.
std::filesystem::path repositoryFolder();
/// Tests/.../TrainedModel/Fixtures.
std::filesystem::path fixtureFolder();

struct HeldOutSentence {
    std::filesystem::path file;
    std::vector<std::string> words;
    std::vector<double> starts;  // seconds, one per word
};
std::vector<HeldOutSentence> heldOutSentences();

/// conditions.json: the held-out recordings of each dictation condition ("late", "pauses",
/// "long", "natural"), by condition name.
std::map<std::string, std::vector<HeldOutSentence>> conditionRecordings();

/// Pairs (reference index, hypothesis index) of the words a minimal edit alignment keeps.
std::vector<std::pair<std::size_t, std::size_t>> matchedWords(const std::vector<std::string>& reference,
                                                              const std::vector<std::string>& hypothesis);

struct ReferenceTensor {
    ml::Shape shape;
    std::vector<float> values;
};
/// parity.bin: float32 tensors by name.
std::map<std::string, ReferenceTensor> readReference(const std::filesystem::path& file);

/// An int32 multi-array holding the values (row-major in the shape).
ml::MultiArray int32Array(const ml::Shape& shape, const std::vector<int>& values);

}  // namespace trainedasr
