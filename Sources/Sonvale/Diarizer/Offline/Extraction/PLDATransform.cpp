/*
 * Turns speaker embeddings into rho rows through the projection model and compares such rows by
 * cosine. The list form of transform checks every size, tries a warm-up, then cuts the work into
 * runs that transformBatch copies into one array, sends to the model and splits back into rows of
 * doubles. The single-embedding form goes through the list form, while score needs neither the
 * model nor the buffers.
 */
#include "Sonvale/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineModelOutput.hpp"
#include "Sonvale/Shared/Arrays/MultiArrayANE.hpp"
#include "Sonvale/Shared/Arrays/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonvale/Shared/Cancellation.hpp"

namespace sonvale {

namespace {
constexpr const char* inputName = "embedding";
constexpr const char* outputName = "rho";
}  // namespace

PLDATransform::PLDATransform(ml::Model pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel(std::move(pldaRhoModel)),
      psi(std::move(psi)),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()),
      logger("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
    if (embeddings.empty()) return {};
    // Checking all sizes up front means a bad row late in the list costs no model run, and
    // transformBatch can copy 256 floats per row without testing again.
    for (const auto& embedding : embeddings) {
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " +
                                                                std::to_string(embedding.size()));
        }
    }
    // The warm-up is optional: a std::exception from it is only logged, and a model that keeps
    // failing raises its error to the caller from the first real batch. It runs on every call with
    // embeddings, before the first cancellation check.
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    std::vector<std::vector<double>> result;
    result.reserve(embeddings.size());
    const std::size_t count = embeddings.size();
    for (std::size_t start = 0; start < count; start += maxBatchSize) {
        checkCancellation(stop);
        // The last batch may be short: 70 embeddings go as rows 0 to 31, 32 to 63 and 64 to 69.
        // The span only views the rows, so cutting copies nothing.
        const std::size_t end = std::min(start + static_cast<std::size_t>(maxBatchSize), count);
        auto rows = transformBatch(std::span<const std::vector<float>>(embeddings).subspan(start, end - start));
        for (auto& row : rows) result.push_back(std::move(row));
    }
    return result;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    }
    auto rows = transform(std::vector<std::vector<float>>{embedding}, stop);
    if (rows.empty()) return {};
    return std::move(rows.front());
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
    double dot = 0, sumA = 0, sumB = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        sumA += a[i] * a[i];
        sumB += b[i] * b[i];
    }
    const double norms = std::sqrt(sumA) * std::sqrt(sumB);
    // Written as a negation so that a NaN norm also gives 0. For a starting 3, 4 and b starting 4,
    // 3, the rest zero, dot is 24 and norms 5 × 5, which scores 0.96.
    if (!(norms > 0)) return 0;
    return dot / norms;
}

void PLDATransform::performWarmup() const {
    // A pooled zero buffer, so that repeated calls do not allocate it again.
    auto buffer = memoryOptimizer->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                   {1, embeddingDimension}, ml::MultiArrayDataType::float32);
    buffer.fill(0);
    ZeroCopyDiarizerFeatureProvider inputs({{inputName, buffer}});
    prefetchToNeuralEngine(buffer);
    (void)pldaRhoModel.prediction(inputs);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> rows) const {
    const auto n = static_cast<std::int64_t>(rows.size());
    if (n == 0) return {};
    if (n > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                        ", got " + std::to_string(n));
    }
    auto input = memoryOptimizer->createAlignedArray({n, embeddingDimension}, ml::MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < n; ++i) {
        // Rows lie one after another in a single n × 256 array, so row 2 starts at element 512.
        writeFloats(input, i * embeddingDimension, rows[static_cast<std::size_t>(i)].data(), embeddingDimension);
    }
    ZeroCopyDiarizerFeatureProvider inputs({{inputName, input}});
    prefetchToNeuralEngine(input);
    auto output = pldaRhoModel.prediction(inputs);
    auto rho = output.multiArray(outputName);
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    const auto values = readFloatOutput(*rho, n * rhoDimension, "PldaRho model rho output");
    std::vector<std::vector<double>> result(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        // Row 1 takes values 128 to 255; assign widens each float to double on the way.
        result[static_cast<std::size_t>(i)].assign(values.begin() + i * rhoDimension,
                                                   values.begin() + (i + 1) * rhoDimension);
    }
    return result;
}

}  // namespace sonvale
