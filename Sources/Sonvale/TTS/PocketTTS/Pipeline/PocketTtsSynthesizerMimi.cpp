// The Mimi decoder's streaming state: read from the repository's manifest and tensor files,
// handed through the decoder frame after frame by handle.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/Json/BoundedJson.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace sonvale {
namespace {

// The manifest names the files to read: only the decoder's own state names may do so, so no
// entry can reach outside the state folder.
bool isKnownStateName(std::string_view name) {
    return std::any_of(PocketTtsSynthesizer::mimiStateMapping.begin(), PocketTtsSynthesizer::mimiStateMapping.end(),
                       [&](const auto& pair) { return pair.first == name; });
}

std::optional<ml::Shape> integerShape(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    ml::Shape shape;
    for (const auto& dimension : value) {
        if (!dimension.is_number_integer()) return std::nullopt;
        shape.push_back(dimension.get<std::int64_t>());
    }
    return shape;
}

// The most bytes of zeros a state may hold beyond what its file gives: the small states (offsets,
// short convolution histories) that a manifest lists without data. Larger states come with
// their data.
constexpr std::int64_t maximumUncoveredStateBytes = 64 * 1024;

// The bytes of a 32-bit float array of the shape, held at the largest 64-bit count when larger
// (no file covers that either); nothing when a dimension is negative (no array can be made).
std::optional<std::int64_t> storageBytes(const ml::Shape& shape) {
    std::int64_t bytes = static_cast<std::int64_t>(sizeof(float));
    for (const auto dimension : shape) {
        if (dimension < 0) return std::nullopt;
        if (dimension == 0) return 0;
    }
    for (const auto dimension : shape) {
        if (bytes > std::numeric_limits<std::int64_t>::max() / dimension) return std::numeric_limits<std::int64_t>::max();
        bytes *= dimension;
    }
    return bytes;
}

}  // namespace

const std::array<std::pair<std::string_view, std::string_view>, 26> PocketTtsSynthesizer::mimiStateMapping = {{
    {"upsample_partial", "var_82"},
    {"attn0_cache", "var_262"},
    {"attn0_offset", "var_840"},
    {"attn0_end_offset", "new_end_offset_1"},
    {"attn1_cache", "var_479"},
    {"attn1_offset", "var_843"},
    {"attn1_end_offset", "new_end_offset"},
    {"conv0_prev", "var_607"},
    {"conv0_first", "conv0_first"},
    {"convtr0_partial", "var_634"},
    {"res0_conv0_prev", "var_660"},
    {"res0_conv0_first", "res0_conv0_first"},
    {"res0_conv1_prev", "res0_conv1_prev"},
    {"res0_conv1_first", "res0_conv1_first"},
    {"convtr1_partial", "var_700"},
    {"res1_conv0_prev", "var_726"},
    {"res1_conv0_first", "res1_conv0_first"},
    {"res1_conv1_prev", "res1_conv1_prev"},
    {"res1_conv1_first", "res1_conv1_first"},
    {"convtr2_partial", "var_766"},
    {"res2_conv0_prev", "var_792"},
    {"res2_conv0_first", "res2_conv0_first"},
    {"res2_conv1_prev", "res2_conv1_prev"},
    {"res2_conv1_first", "res2_conv1_first"},
    {"conv_final_prev", "var_824"},
    {"conv_final_first", "conv_final_first"},
}};

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const std::filesystem::path& repoDirectory) {
    const auto constantsFolder = repoDirectory / "constants_bin";
    const auto manifestBytes = files::readFileBytesUpTo(constantsFolder / "manifest.json", largestManifestFile);
    if (!manifestBytes) {
        throw PocketTTSError::processingFailed("Failed to parse mimi_init_state from manifest.json: the file is larger than " +
                                               std::to_string(largestManifestFile) + " bytes");
    }
    const nlohmann::json manifest = boundedjson::parse(*manifestBytes);
    const auto initState = manifest.is_object() ? manifest.find("mimi_init_state") : manifest.end();
    if (!manifest.is_object() || initState == manifest.end() || !initState->is_object())
        throw PocketTTSError::processingFailed("Failed to parse mimi_init_state from manifest.json");

    MimiState state;
    for (const auto& [name, entry] : initState->items()) {
        if (!entry.is_object() || !isKnownStateName(name)) continue;
        const auto shapeValue = entry.find("shape");
        const auto bytesValue = entry.find("bytes");
        if (shapeValue == entry.end() || bytesValue == entry.end() || !bytesValue->is_number_integer()) continue;
        const auto shape = integerShape(*shapeValue);
        if (!shape) continue;

        // The shape is believed only as far as the file holds data for it: a manifest of a few
        // bytes must not make the loader allocate and zero gigabytes.
        const std::int64_t bytes = bytesValue->get<std::int64_t>();
        const auto storage = storageBytes(*shape);
        std::string data;
        if (storage && *storage > 0 && bytes >= 1)
            // A state takes no more than its tensor holds: a file far larger is never read whole.
            data = files::readFileBytes(constantsFolder / "mimi_init_state" / (name + ".bin"),
                                 static_cast<std::uintmax_t>(std::min(bytes, *storage)));
        // At most what the manifest promises, the file holds and the tensor can take.
        const std::int64_t copied =
            storage && bytes >= 1 ? std::min({bytes, static_cast<std::int64_t>(data.size()), *storage}) / 4 * 4 : 0;
        if (storage && *storage - copied > maximumUncoveredStateBytes) {
            throw PocketTTSError::processingFailed(
                "Failed to parse mimi_init_state from manifest.json: state \"" + name + "\" has the shape " +
                ml::MultiArray::shapeText(*shape) + " (" + std::to_string(*storage) + " bytes), but its file gives " +
                std::to_string(copied) + " bytes of it");
        }
        // A fresh array is zero-filled: whatever its file does not cover stays 0. A shape with a
        // negative dimension fails here, as the array cannot be made.
        ml::MultiArray tensor(*shape, ml::MultiArrayDataType::float32);
        if (copied > 0) std::memcpy(tensor.dataPointer(), data.data(), static_cast<std::size_t>(copied));
        state.tensors.insert_or_assign(name, std::move(tensor));
    }
    for (std::string_view offset : {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"}) {
        if (!state.tensors.contains(offset)) state.tensors.emplace(std::string(offset), ml::MultiArray({1}, ml::MultiArrayDataType::float32));
    }
    return state;
}

std::vector<float> PocketTtsSynthesizer::readFloatArray(const ml::MultiArray& array, int count) {
    if (array.count() < count)
        throw PocketTTSError::processingFailed("Model output of " + std::to_string(array.count()) +
                                               " values where " + std::to_string(count) + " are needed");
    std::vector<float> values(static_cast<std::size_t>(count));
    if (array.dataType() == ml::MultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else {
        // Other element types and strided arrays are read element by element and converted.
        for (int index = 0; index < count; ++index) values[static_cast<std::size_t>(index)] = array.floatValue(index);
    }
    return values;
}

std::vector<float> PocketTtsSynthesizer::runMimiDecoder(std::span<const float> latent, MimiState& state,
                                                        const ml::Model& model) {
    std::vector<ml::DictionaryFeatureProvider::Entry> entries;
    entries.reserve(state.tensors.size() + 1);
    ml::MultiArray latentArray({1, PocketTtsConstants::latentDim}, ml::MultiArrayDataType::float32);
    std::memcpy(latentArray.dataPointer(), latent.data(),
                std::min<std::size_t>(latent.size(), PocketTtsConstants::latentDim) * sizeof(float));
    // The state is kept in name order already: "latent" joins it in its place, and no sort is needed.
    bool latentPlaced = false;
    for (const auto& [name, tensor] : state.tensors) {
        if (!latentPlaced && name > "latent") {
            entries.emplace_back("latent", latentArray);
            latentPlaced = true;
        }
        entries.emplace_back(name, tensor);
    }
    if (!latentPlaced) entries.emplace_back("latent", latentArray);
    const auto outputs = model.prediction(ml::DictionaryFeatureProvider::fromSortedEntries(std::move(entries)));

    const auto audio = outputs.multiArray("var_821");
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    std::vector<float> samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);

    for (const auto& [stateName, outputName] : mimiStateMapping) {
        auto output = outputs.multiArray(outputName);
        if (!output)
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + std::string(outputName) + " (for " +
                                                   std::string(stateName) + ")");
        state.tensors.insert_or_assign(std::string(stateName), std::move(*output));
    }
    return samples;
}

}  // namespace sonvale
