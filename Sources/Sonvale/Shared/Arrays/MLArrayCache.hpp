#pragma once
// A process-wide cache of aligned multi-arrays by shape and element type: callers hand
// arrays back after use and the next request of the same shape and type reuses one
// instead of allocating. One instance serves the process: sharedMLArrayCache().

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        ml::MultiArrayDataType dataType;
        friend bool operator==(const CacheKey&, const CacheKey&) = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const;
    };

    explicit MLArrayCache(int maxCacheSize = 100);

    /// The most recently returned array of this shape and type, or a new aligned one
    /// (contents not cleared). Throws ANEOptimizerError (code -1) when memory cannot be had.
    ml::MultiArray getArray(const ml::Shape& shape, ml::MultiArrayDataType dataType);
    /// Keeps the array for reuse (float32 arrays are zeroed first) unless its key already
    /// holds maxCacheSize / (number of keys) arrays, in which case it is dropped.
    void returnArray(const ml::MultiArray& array);
    /// Fills the cache with min(maxCacheSize / pairs, 5) new arrays per pair, replacing what
    /// the pair's key held; a failed allocation is logged and that pair is skipped.
    void prewarm(const std::vector<std::pair<ml::Shape, ml::MultiArrayDataType>>& shapes);
    /// Empties the cache.
    void clear();

    int maxCacheSize() const { return maxCacheSize_; }
    /// Keys present, including those whose list is empty.
    std::size_t keyCount() const;
    /// Arrays held under this shape and type.
    std::size_t cachedCount(const ml::Shape& shape, ml::MultiArrayDataType dataType) const;

private:
    mutable std::mutex mutex_;  // serialises every access to cache_, as one actor would
    std::unordered_map<CacheKey, std::vector<ml::MultiArray>, CacheKeyHash> cache_;
    const int maxCacheSize_;
    AppLogger logger_;
};

/// The process-wide cache (created on first use; maxCacheSize 100).
MLArrayCache& sharedMLArrayCache();

/// The model's prediction, returned unchanged (errors too).
ml::DictionaryFeatureProvider compatPrediction(const ml::Model& model, const ml::FeatureProvider& input,
                                               const ml::PredictionOptions& options = {});

}  // namespace sonvale
