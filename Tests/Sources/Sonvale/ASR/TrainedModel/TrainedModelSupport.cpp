/*
 * Loads the fixtures of the trained recogniser's tests and aligns recognised words with reference
 * words. Two JSON readers turn entries into recordings with their words and start times, resolving
 * each file name against the fixture folder, and a third reader unpacks named float tensors from a
 * JSON header followed by raw bytes. The alignment lets a caller compare timings only for words
 * that were recognised correctly. Nothing is cached, so each call reads its file again.
 */
#include "Tests/Sources/Sonvale/ASR/TrainedModel/TrainedModelSupport.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "tools/SynthAsrExport/SynthAsrExport.hpp"

namespace trainedasr {

namespace fs = std::filesystem;

// Both folders come from macros the build has to define; without them this source does not
// compile.
fs::path repositoryFolder() {
    return fs::path(SYNTH_ASR_MODELS_DIR) / std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
}

fs::path fixtureFolder() { return SYNTH_ASR_FIXTURES; }

std::vector<HeldOutSentence> heldOutSentences() {
    std::ifstream in(fixtureFolder() / "heldout.json");
    // A file that could not be opened reads as empty input, on which parse throws, so a missing
    // fixture fails loudly instead of giving an empty list.
    const nlohmann::json json = nlohmann::json::parse(in);
    std::vector<HeldOutSentence> sentences;
    for (const auto& entry : json) {
        sentences.push_back({fixtureFolder() / entry.at("file").get<std::string>(),
                             entry.at("words").get<std::vector<std::string>>(),
                             entry.at("starts").get<std::vector<double>>()});
    }
    return sentences;
}

std::map<std::string, std::vector<HeldOutSentence>> conditionRecordings() {
    std::ifstream in(fixtureFolder() / "conditions.json");
    const nlohmann::json json = nlohmann::json::parse(in);
    std::map<std::string, std::vector<HeldOutSentence>> sets;
    for (const auto& [name, entries] : json.items()) {
        // Indexing creates the entry before any recording is added, so a condition with an empty
        // list is still present in the map.
        auto& recordings = sets[name];
        for (const auto& entry : entries) {
            recordings.push_back({fixtureFolder() / entry.at("file").get<std::string>(),
                                  entry.at("words").get<std::vector<std::string>>(),
                                  entry.at("starts").get<std::vector<double>>()});
        }
    }
    return sets;
}

std::vector<std::pair<std::size_t, std::size_t>> matchedWords(const std::vector<std::string>& reference,
                                                              const std::vector<std::string>& hypothesis) {
    const std::size_t rows = reference.size() + 1, columns = hypothesis.size() + 1;
    // One flat row-major table: the cell at i * columns + j is the fewest edits that turn the
    // first i reference words into the first j hypothesis words. Row and column zero are pure
    // insertions and deletions.
    std::vector<int> cost(rows * columns);
    for (std::size_t i = 0; i < rows; ++i) cost[i * columns] = static_cast<int>(i);
    for (std::size_t j = 0; j < columns; ++j) cost[j] = static_cast<int>(j);
    for (std::size_t i = 1; i < rows; ++i) {
        for (std::size_t j = 1; j < columns; ++j) {
            const int same = reference[i - 1] == hypothesis[j - 1] ? 0 : 1;
            cost[i * columns + j] = std::min({cost[(i - 1) * columns + j] + 1, cost[i * columns + j - 1] + 1,
                                              cost[(i - 1) * columns + j - 1] + same});
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // Walks back from the full sentences, trying the diagonal first, then a dropped reference
    // word, then an extra hypothesis word. For {a, b, c} against {a, c}, c pairs as (2, 1), b is
    // skipped, and a pairs as (0, 0). Substitutions move diagonally too but yield no pair. Once
    // either side runs out no match can remain, so an empty input gives no pairs.
    std::size_t i = rows - 1, j = columns - 1;
    while (i > 0 && j > 0) {
        const int same = reference[i - 1] == hypothesis[j - 1] ? 0 : 1;
        if (cost[i * columns + j] == cost[(i - 1) * columns + j - 1] + same) {
            if (same == 0) pairs.emplace_back(i - 1, j - 1);
            --i;
            --j;
        } else if (cost[i * columns + j] == cost[(i - 1) * columns + j] + 1) {
            --i;
        } else {
            --j;
        }
    }
    // The walk collects pairs from the end, so reversing them puts both indices in ascending
    // order.
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

std::map<std::string, ReferenceTensor> readReference(const fs::path& file) {
    const auto [header, data] = sonvale::synthasr::readJsonLineFile(file);
    std::map<std::string, ReferenceTensor> tensors;
    for (const auto& entry : header.at("tensors")) {
        ReferenceTensor tensor;
        tensor.shape = entry.at("shape").get<ml::Shape>();
        const auto offset = entry.at("offset").get<std::size_t>();
        const auto bytes = entry.at("bytes").get<std::size_t>();
        // Must come before the copy, which would otherwise read past the end of the data. Offsets
        // count from the start of the data after the header.
        if (offset + bytes > data.size()) throw std::runtime_error("reference file is truncated");
        tensor.values.resize(bytes / sizeof(float));
        // The bytes are taken as they stand, so the file has to hold floats in the machine's own
        // byte order.
        std::memcpy(tensor.values.data(), data.data() + offset, bytes);
        tensors.emplace(entry.at("name").get<std::string>(), std::move(tensor));
    }
    return tensors;
}

ml::MultiArray int32Array(const ml::Shape& shape, const std::vector<int>& values) {
    ml::MultiArray array(shape, ml::MultiArrayDataType::int32);
    // The loop follows the values and not the shape, so callers pass exactly as many values as the
    // shape has elements.
    for (std::size_t i = 0; i < values.size(); ++i) array.setValue(static_cast<std::int64_t>(i), values[i]);
    return array;
}

}  // namespace trainedasr
