/*
 * Turns a single word into phoneme tokens by mapping its graphemes to ids, running the encoder
 * once, and then feeding the decoder its own growing output until it picks the end token or
 * reaches the step limit. The vocabulary maps, the special ids and both networks are loaded on
 * first use and then shared by later calls. Methods whose names end in Locked read or write that
 * state without locking, so their caller must already hold mutex_. The id maps must be in place
 * before any encoding or decoding, which is why phonemize loads first.
 */
#include "Sonvale/TTS/Kokoro/Pipeline/G2P/G2PModel.hpp"

#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Repo.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/TTS/Kokoro/Assets/TtsModels.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/TtsNumberWords.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Goes into the mask cells where a position would look at a later one.
constexpr float maskedScore = -10000.0f;

/// The value as a 32-bit id, or none when it is no integer or does not fit.
std::optional<std::int32_t> int32Of(const json& value) {
    // Tested first because is_number_integer is also true for unsigned values:
    // 18446744073709551615 read as a signed 64-bit number would wrap to -1 and pass the range
    // check. Floats such as 3.0 match neither branch and give none.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(number);
    }
    return std::nullopt;
}

// Lays the values out as one row of shape [1, n], a batch holding a single sequence.
ml::MultiArray int32Row(const std::vector<std::int32_t>& values) {
    ml::MultiArray array({1, static_cast<std::int64_t>(values.size())}, ml::MultiArrayDataType::int32);
    std::copy(values.begin(), values.end(), array.data<std::int32_t>());
    return array;
}

}  // namespace

// MARK: Errors

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(const std::string& message) {
    return G2PModelError(Case::vocabLoadFailed,
                         "Failed to load G2P " + std::string(ModelNames::G2P::vocabularyFile) + ": " + message);
}
G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(const std::string& message) {
    return G2PModelError(Case::modelLoadFailed, "Failed to load G2P CoreML model: " + message);
}
G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
    return G2PModelError(Case::encoderPredictionFailed, "G2P encoder prediction failed.");
}
G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
    return G2PModelError(Case::decoderPredictionFailed, "G2P decoder prediction failed.");
}

// MARK: Loading

G2PModel& G2PModel::shared() {
    // Built on the first call; the language guarantees that concurrent first calls construct it
    // only once.
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel(std::optional<fs::path> modelsFolder)
    : logger("com.sonvale.tts", "G2PModel"), modelsFolder(std::move(modelsFolder)) {}

void G2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

// Needs mutex_ held. If any of the three parts is missing, everything is loaded again, so a retry
// after a failed decoder load also rereads the vocabulary and the encoder.
void G2PModel::loadLocked() {
    if (graphemeToId && encoder && decoder) return;
    const fs::path folder = modelsFolder ? *modelsFolder
                                         : TtsModels::cacheDirectoryURL() /
                                               std::string(TtsConstants::defaultModelsSubdirectory) /
                                               std::string(Repo(Repo::kokoro).folderName());

    const fs::path vocabulary = folder / std::string(ModelNames::G2P::vocabularyFile);
    if (!fs::exists(vocabulary)) {
        throw G2PModelError::vocabLoadFailed(std::string(ModelNames::G2P::vocabularyFile) + " not found at " +
                                             vocabulary.string());
    }
    loadVocabularyLocked(vocabulary);

    const fs::path encoderPath = folder / std::string(ModelNames::G2P::encoderFile);
    const fs::path decoderPath = folder / std::string(ModelNames::G2P::decoderFile);
    // Both bundles are checked before either is loaded, so a missing decoder is reported without
    // first paying for the encoder load.
    for (const auto& [path, name] : {std::pair{encoderPath, ModelNames::G2P::encoderFile},
                                     std::pair{decoderPath, ModelNames::G2P::decoderFile}}) {
        if (!fs::exists(path)) {
            throw G2PModelError::modelLoadFailed(std::string(name) + " not found at " + path.string());
        }
    }
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndGPU;
    encoder = ml::Model::load(encoderPath, configuration);
    decoder = ml::Model::load(decoderPath, configuration);
    logger.info("Loaded G2P CoreML models");
}

// Parses into locals and assigns the members only at the end, so a file rejected halfway leaves
// the earlier maps and special ids untouched.
void G2PModel::loadVocabularyLocked(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fs::filesystem_error("Cannot read", file, std::error_code(errno, std::generic_category()));
    const auto text = files::readStreamBytesUpTo(in, largestVocabularyFile);
    // Checked before the missing text, so that a read error is not reported as an oversized file.
    // The stream keeps no error code of its own, hence the generic EIO.
    if (in.bad()) throw fs::filesystem_error("Cannot read", file, std::error_code(EIO, std::generic_category()));
    if (!text) {
        throw G2PModelError::vocabLoadFailed("vocabulary larger than " + std::to_string(largestVocabularyFile) +
                                             " bytes");
    }
    const json root = boundedjson::parse(*text);

    const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!root.is_object()) throw invalid();
    const auto graphemes = root.find("grapheme_to_id");
    const auto phonemes = root.find("id_to_phoneme");
    if (graphemes == root.end() || !graphemes->is_object()) throw invalid();
    if (phonemes == root.end() || !phonemes->is_object()) throw invalid();

    std::unordered_map<std::string, std::int32_t> byGrapheme;
    for (const auto& [key, value] : graphemes->items()) {
        // Ids go into the encoder as 32-bit integers: one that cannot is a broken file.
        const auto id = int32Of(value);
        if (!id) throw invalid();
        // inputIdsLocked looks up one grapheme at a time, so a longer key such as "ab" could never
        // match and is left out. Its id must still be valid, because that check comes first.
        if (text::Graphemes::count(key) == 1) byGrapheme.emplace(key, *id);
    }
    std::map<std::int64_t, std::string> byId;
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
        // JSON object keys are strings, so the id is read from the key's text. Keys that give no
        // integer are skipped, and if two keys read as the same number the later one replaces the
        // earlier.
        if (const auto id = readInteger(key)) byId.insert_or_assign(*id, value.get<std::string>());
    }
    // Starts from the current ids, so an entry that is absent or not an integer keeps its value,
    // while an integer outside 32 bits rejects the file. The members change only after all three
    // have passed.
    std::int32_t special[3] = {bosTokenId, eosTokenId, unkTokenId};
    const char* names[3] = {"bos_token_id", "eos_token_id", "unk_token_id"};
    for (int k = 0; k < 3; ++k) {
        const auto found = root.find(names[k]);
        if (found == root.end() || !found->is_number_integer()) continue;
        const auto id = int32Of(*found);
        if (!id) throw invalid();
        special[k] = *id;
    }
    bosTokenId = special[0];
    eosTokenId = special[1];
    unkTokenId = special[2];

    logger.info("Loaded G2P vocab (" + std::to_string(byGrapheme.size()) + " graphemes, " +
                std::to_string(byId.size()) + " phonemes)");
    // Moved after the log line, which still needs the sizes of both maps.
    graphemeToId = std::move(byGrapheme);
    idToPhoneme = std::move(byId);
}

// MARK: Phonemizing

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    // Held through loading and decoding. The mutex is not recursive, so the load below goes
    // through loadLocked; calling loadIfNeeded here would lock it twice.
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        if (!Environment::get("CI")) throw;
        logger.warning("G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }
    if (!graphemeToId || !idToPhoneme || !encoder || !decoder) return std::nullopt;

    const ml::MultiArray inputIds = int32Row(inputIdsLocked(word));
    // Stays empty if the prediction throws, the output is absent or it is not an array; all three
    // cases end in the same encoder error below.
    ml::MultiArray hiddenStates;
    try {
        const auto outputs = encoder->prediction(ml::DictionaryFeatureProvider{
            {"input_ids", ml::FeatureValue::makeMultiArray(inputIds)}});
        if (const auto value = outputs.featureValue("encoder_hidden_states")) {
            if (const auto* array = value->multiArrayPointer()) hiddenStates = *array;
        }
    } catch (...) {
        // The model's own error says less than which network failed.
    }
    if (!hiddenStates) throw G2PModelError::encoderPredictionFailed();

    // Holds the start token plus everything chosen so far, so at step k it has k + 1 entries, and
    // at most maximumDecodedTokens + 1 at the end.
    std::vector<std::int32_t> sequence{bosTokenId};
    for (int step = 0; step < maximumDecodedTokens; ++step) {
        const auto length = static_cast<std::int64_t>(sequence.size());
        std::vector<std::int32_t> positions(sequence.size());
        // Positions count from 2: a prefix of three tokens gets 2, 3, 4.
        for (std::size_t j = 0; j < positions.size(); ++j) positions[j] = static_cast<std::int32_t>(j + 2);
        ml::MultiArray mask({1, length, length}, ml::MultiArrayDataType::float32);
        float* maskValues = mask.data<float>();
        // Fills only the cells above the diagonal. For length 3 these are flat indexes 1, 2 and 5:
        // row 0 hides columns 1 and 2, row 1 hides column 2, and the last row hides nothing.
        for (std::int64_t r = 0; r < length; ++r) {
            for (std::int64_t c = r + 1; c < length; ++c) maskValues[r * length + c] = maskedScore;
        }

        ml::MultiArray logits;
        try {
            const auto outputs = decoder->prediction(ml::DictionaryFeatureProvider{
                {"decoder_input_ids", ml::FeatureValue::makeMultiArray(int32Row(sequence))},
                {"encoder_hidden_states", ml::FeatureValue::makeMultiArray(hiddenStates)},
                {"position_ids", ml::FeatureValue::makeMultiArray(int32Row(positions))},
                {"causal_mask", ml::FeatureValue::makeMultiArray(mask)},
            });
            if (const auto value = outputs.featureValue("logits")) {
                if (const auto* array = value->multiArrayPointer()) logits = *array;
            }
        } catch (...) {
            // As for the encoder: the failure is reported as the decoder's.
        }
        if (!logits) throw G2PModelError::decoderPredictionFailed();

        // Scores are read at [0, L-1, i]; logits that do not reach that far cannot name a
        // next token.
        const auto& shape = logits.shape();
        if (shape.empty()) throw G2PModelError::decoderPredictionFailed();
        const std::int64_t vocabularySize = shape.back();
        // Remains 0 when there are no scores to compare; phonemesOfLocked drops that id.
        std::int64_t next = 0;
        if (vocabularySize > 0) {
            if (shape.size() != 3 || shape[0] < 1 || shape[1] < length) throw G2PModelError::decoderPredictionFailed();
            double best = -std::numeric_limits<double>::infinity();
            for (std::int64_t i = 0; i < vocabularySize; ++i) {
                // Only the last row matters, as it scores the token that follows the whole prefix.
                // The strict comparison keeps the lowest id on a tie and passes over NaN.
                const double score = logits.value({0, length - 1, i});
                if (score > best) {
                    best = score;
                    next = i;
                }
            }
        }
        // Leaves before the push, so the end token never enters the sequence. Running out of steps
        // is no error: the tokens gathered so far are used.
        if (next == eosTokenId) break;
        if (next > std::numeric_limits<std::int32_t>::max()) throw G2PModelError::decoderPredictionFailed();
        sequence.push_back(static_cast<std::int32_t>(next));
    }

    auto phonemes = phonemesOfLocked(sequence);
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

// Wraps the word in start and end tokens, so n graphemes give n + 2 ids and an empty word gives
// just those two. An unknown grapheme becomes unkTokenId instead of being dropped, which keeps the
// others in place.
std::vector<std::int32_t> G2PModel::inputIdsLocked(const std::string& word) const {
    std::vector<std::int32_t> ids{bosTokenId};
    for (const auto& character : text::Graphemes::split(word)) {
        const auto found = graphemeToId->find(character);
        ids.push_back(found == graphemeToId->end() ? unkTokenId : found->second);
    }
    ids.push_back(eosTokenId);
    return ids;
}

// Skips id 0 and the special tokens, then drops ids with no phoneme entry. The result can
// therefore be shorter than the sequence, or empty, which phonemize turns into nullopt.
std::vector<std::string> G2PModel::phonemesOfLocked(const std::vector<std::int32_t>& sequence) const {
    std::vector<std::string> phonemes;
    for (std::int32_t id : sequence) {
        if (id == 0 || id == bosTokenId || id == eosTokenId || id == unkTokenId) continue;
        if (const auto found = idToPhoneme->find(id); found != idToPhoneme->end()) phonemes.push_back(found->second);
    }
    return phonemes;
}

}  // namespace sonvale
