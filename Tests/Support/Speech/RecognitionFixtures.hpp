#pragma once
// What the tests and benchmarks of the recognisers trained here (tools/asr_train, tools/asr_open)
// share: a held-out recording's samples, the configuration they load the bundles with, a float
// input for a model, and how many word errors a transcript makes.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Tests/Support/Sanitizer/ThreadSanitizer.hpp"

namespace testsupport {

/// Whether the word-error and timing figures of the held-out recordings are checked against
/// their bounds: in every build but ThreadSanitizer's. There the tests take the first few
/// recordings of each kind (`recordingsToRun`), which take the recogniser's threads down every
/// path the whole set does: the tool makes each recording cost many times as much, and a
/// hundred more find no race the first few do not; the figures of a few say nothing.
inline constexpr bool figuresChecked = !underThreadSanitizer;

/// The recordings a test runs: all of them where the figures are checked, else the first two.
template <class Recording>
std::vector<Recording> recordingsToRun(std::vector<Recording> recordings) {
    constexpr std::size_t few = 2;
    if (!figuresChecked && recordings.size() > few) recordings.resize(few);
    return recordings;
}

/// The first channel of an audio file, at the file's own rate (the fixtures are 16 kHz mono).
/// Throws std::runtime_error when the file cannot be read whole.
std::vector<float> readSamples(const std::filesystem::path& file);

/// The configuration the bundles are loaded with: the processor alone, the same on every machine.
ml::ModelConfiguration cpuOnly();

/// A float32 multi-array holding `values`, row-major in `shape`.
ml::MultiArray floatArray(const ml::Shape& shape, const std::vector<float>& values);

/// The words of a transcript, split at white space and lower-cased (ASCII).
std::vector<std::string> wordsOf(const std::string& text);

/// Word errors of a hypothesis against its reference: the substitutions, insertions and
/// deletions of a minimal edit, case aside (a word error rate is this over the reference's word
/// count).
int wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

}  // namespace testsupport
