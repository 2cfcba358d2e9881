/*
 * Holds the steps that recogniser tests share between a recording and an error count. Samples come
 * out of a file as plain floats and go into a model through floatArray; a transcript goes through
 * wordsOf, and its words through wordErrors against the reference. The functions keep no state, so
 * they can be called in any order.
 */
#include "Tests/Support/Speech/RecognitionFixtures.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "Platform/Audio/AudioFile.hpp"
#include "Sonvale/Shared/Signal/StringUtils.hpp"

namespace testsupport {

std::vector<float> readSamples(const std::filesystem::path& file) {
    avf::AudioFile audio = avf::AudioFile::openForReading(file);
    // The buffer is made as long as the file, so one read takes it whole.
    auto buffer = avf::PCMBuffer::make(audio.processingFormat(), static_cast<std::uint32_t>(audio.length()));
    if (!buffer) throw std::runtime_error("no buffer for " + file.string());
    audio.read(*buffer);
    return buffer->channelSamples(0);
}

ml::ModelConfiguration cpuOnly() {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuOnly;
    return configuration;
}

ml::MultiArray floatArray(const ml::Shape& shape, const std::vector<float>& values) {
    ml::MultiArray array(shape, ml::MultiArrayDataType::float32);
    // A wrong count would make the copy below overrun the array or leave elements unset; shape {2,
    // 3} takes exactly 6 values.
    if (static_cast<std::int64_t>(values.size()) != array.count()) {
        throw std::invalid_argument("floatArray: " + std::to_string(values.size()) + " values for " +
                                    std::to_string(array.count()) + " elements");
    }
    std::copy(values.begin(), values.end(), array.data<float>());
    return array;
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    // Runs of white space count as one break and punctuation stays on its word: "Hello,  World"
    // gives "hello," and "world", and blank text gives no words.
    for (std::string word; in >> word;) {
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        words.push_back(std::move(word));
    }
    return words;
}

int wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    // Case is not a word error: a reference spells "I'm" as written, a hypothesis from wordsOf
    // is lower-cased.
    const auto lowered = [](std::vector<std::string> words) {
        for (auto& word : words) {
            std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        }
        return words;
    };
    // "the cat sat" heard as "the hat" makes 2 errors: one substitution and one deletion.
    return sonvale::StringUtils::levenshteinDistance(lowered(reference), lowered(hypothesis));
}

}  // namespace testsupport
