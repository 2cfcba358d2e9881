#pragma once
// A Qwen3 model set: the audio encoder, the stateful decoder, the half-precision embedding
// table and the tokenizer's vocabulary; where it lives in the model cache, how it is fetched
// from the model hub and how it is loaded. Logs to the unified log under "Sonvale" /
// "Qwen3AsrModels".

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonvale/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Repo.hpp"

namespace sonvale {

/// The two published model sets: full precision and 8-bit.
class Qwen3AsrVariant {
public:
    enum Case : std::uint8_t { f32, int8 };
    static constexpr std::size_t caseCount = 2;

    constexpr Qwen3AsrVariant(Case value) : value_(value) {}  // implicit: Qwen3AsrVariant::f32 is a variant
    static const std::array<Qwen3AsrVariant, caseCount>& allCases();
    /// "f32" or "int8" exactly; anything else gives none.
    static std::optional<Qwen3AsrVariant> fromRawValue(std::string_view rawValue);

    std::string_view rawValue() const { return value_ == f32 ? "f32" : "int8"; }
    /// qwen3Asr or qwen3AsrInt8; its folderName is the variant's folder in the models root.
    Repo repo() const { return value_ == f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8; }

    constexpr operator Case() const { return value_; }

private:
    Case value_;
};

struct Qwen3AsrModels {
    /// Token id to its byte-level token string.
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    ml::Model audioEncoder;     // "qwen3_asr_audio_encoder"
    ml::Model decoderStateful;  // "qwen3_asr_decoder_stateful"
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    Vocabulary vocabulary;

    /// The folder every model set of the engine lives under: Application Support /
    /// "Sonvale" / "Models" (the temporary folder instead when there is no Application Support).
    static std::filesystem::path modelsRootDirectory();
    /// The models root followed by the variant's folder; touches nothing on disk.
    static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant = Qwen3AsrVariant::f32);
    /// Both compiled models, "qwen3_asr_embeddings.bin" and "vocab.json" exist in the folder.
    /// Existence only: sizes and contents are checked by load.
    static bool modelsExist(const std::filesystem::path& directory);

    /// Makes the variant's files present in `to` (default: the variant's default folder) and
    /// returns that folder. With `force` the folder is deleted first (nothing else is). The
    /// files are fetched into that very folder; when any is still missing afterwards it throws
    /// Qwen3AsrError modelNotFound naming it. Hub and file errors pass through unchanged.
    static std::filesystem::path download(Qwen3AsrVariant variant = Qwen3AsrVariant::f32,
                                          const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool force = false,
                                          const DownloadUtils::ProgressHandler& progressHandler = {});

    /// Loads the two models (compiling a ".mlpackage" into a ".mlmodelc" beside it when only
    /// the package is there), the embedding table and the vocabulary. A missing file throws
    /// Qwen3AsrError modelNotFound; runtime and file errors pass through unchanged.
    static Qwen3AsrModels load(const std::filesystem::path& from, ml::ComputeUnits computeUnits = ml::ComputeUnits::all,
                               EmbeddingWeights::Dimensions embeddingDimensions = {});

    /// download without force, then load from the folder it returned.
    static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant = Qwen3AsrVariant::f32,
                                          const std::optional<std::filesystem::path>& to = std::nullopt,
                                          ml::ComputeUnits computeUnits = ml::ComputeUnits::all,
                                          const DownloadUtils::ProgressHandler& progressHandler = {});

    /// Reads "vocab.json" of the folder (an object of token string to integer id) and inverts
    /// it; of two strings with one id the first in key order is kept. Missing file:
    /// modelNotFound("vocab.json"); values that are not all integers, a top level that is
    /// not an object, or more than 64 MiB (read no further): invalidVocabulary; read errors
    /// (std::filesystem::filesystem_error) and parse errors pass through.
    static Vocabulary loadVocabulary(const std::filesystem::path& directory);
};

}  // namespace sonvale
