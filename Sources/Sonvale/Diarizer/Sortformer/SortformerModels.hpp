#pragma once
// The streaming diarizer's one model (mel chunk, speaker cache and FIFO in; speaker
// predictions and the chunk's pre-encoder embeddings out) with the six input arrays that
// every inference refills in place. Copies share the model and the arrays, so inferences on
// one set of models must never overlap (the diarizer runs them under its lock).
//
// Model interface: inputs "chunk" [1, chunkMelFrames, melFeatures] float32, "chunk_lengths"
// [1] int32 (valid mel frames), "spkcache" [1, spkcacheLen, preEncoderDims] float32,
// "spkcache_lengths" [1] int32, "fifo" [1, fifoLen, preEncoderDims] float32, "fifo_lengths"
// [1] int32; outputs "speaker_preds" (float32: the valid cache frames, the valid FIFO frames,
// then the chunk's frames, numSpeakers per frame), "chunk_pre_encoder_embs_out" (float32 or
// float16, preEncoderDims per chunk frame) and "chunk_pre_encoder_lengths_out" (int32, first
// value: valid chunk frames).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"

namespace sonvale {

struct SortformerModels {
    struct MainModelOutput {
        std::vector<float> predictions;      // every value of "speaker_preds"
        std::vector<float> chunkEmbeddings;  // every value of "chunk_pre_encoder_embs_out"
        std::int64_t chunkLength = 0;        // first value of "chunk_pre_encoder_lengths_out"
    };

    ml::Model mainModel;
    double compilationDuration = 0;  // seconds spent loading (download or compilation included)
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    ml::MultiArray chunkArray;           // [1, chunkMelFrames, melFeatures] float32
    ml::MultiArray chunkLengthArray;     // [1] int32
    ml::MultiArray fifoArray;            // [1, fifoLen, preEncoderDims] float32
    ml::MultiArray fifoLengthArray;      // [1] int32
    ml::MultiArray spkcacheArray;        // [1, spkcacheLen, preEncoderDims] float32
    ml::MultiArray spkcacheLengthArray;  // [1] int32

    /// Keeps the model and creates the six zero-filled aligned arrays for this configuration.
    /// An allocation failure is thrown as DiarizerError.memoryAllocationFailed.
    SortformerModels(const SortformerConfig& config, ml::Model main, double compilationDuration);

    /// Low-precision GPU accumulation allowed; the Neural Engine and CPU when "CI" is set, else all units.
    static ml::ModelConfiguration defaultConfiguration();

    /// Compiles a local model package and loads it, with `configuration` when given, else with
    /// all compute units. Errors of compilation and loading propagate.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);

    /// Loads the configuration's bundle from the model cache under cacheDirectory (default:
    /// Application Support "Sonvale/Models"), downloading it from the hub when needed, with one
    /// clean retry. Throws SortformerError.modelLoadFailed("Unsupported Sortformer
    /// configuration") before any download when no preset model fits the configuration.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                                ml::ComputeUnits computeUnits = ml::ComputeUnits::all,
                                                const DownloadUtils::ProgressHandler& progressHandler = {});

    /// One inference. chunkLength counts mel frames, the other lengths frames; each must fit
    /// 32 bits. Arrays longer than their input are cut, shorter ones padded with zeros.
    /// Throws SortformerError.inferenceFailed when an output is missing or of another type.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;
};

}  // namespace sonvale
