#pragma once
// Projects 256-value speaker embeddings into the 128-value PLDA space ("rho") with the PLDA
// projection model, and carries the PLDA vector psi for the VBx clustering. The projection
// is entirely inside the model; this type checks sizes, cuts the work into the batches the
// model accepts (at most 32 rows, not padded), warms the model up and widens its output.
//
// A value: copies share the model and the buffer pool.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"

namespace sonvale {

class PLDATransform {
public:
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    static constexpr std::int64_t maxBatchSize = 32;

    PLDATransform(ml::Model pldaRhoModel, std::vector<double> psi);

    /// psi exactly as given.
    const std::vector<double>& phiParameters() const { return psi; }
    const ml::Model& model() const { return pldaRhoModel; }

    /// One rho row per embedding, in input order. Every embedding is checked first
    /// (invalidConfiguration "Expected 256-dim embeddings, got N"); a stop requested before a
    /// batch throws CancellationError; the model's errors pass unchanged; an output that is
    /// not n × 128 float32 values is processingFailed.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               std::stop_token stop = {}) const;
    /// The rho row of one embedding ("Expected 256-dim embedding, got N" when not 256 values).
    std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;

    /// Cosine similarity of two rho vectors; 0 unless both hold 128 values and neither is zero.
    static double score(std::span<const double> a, std::span<const double> b);

private:
    void performWarmup() const;
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> rows) const;

    ml::Model pldaRhoModel;
    std::vector<double> psi;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    AppLogger logger;
};

}  // namespace sonvale
