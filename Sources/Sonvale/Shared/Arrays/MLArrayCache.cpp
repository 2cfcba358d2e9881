/*
 * Recycles aligned arrays through one list per shape and element type. getArray takes an array out
 * of its list or allocates one, and returnArray puts it back if the key's share of the capacity
 * allows. The mutex guards the map, while new arrays are allocated outside it so that a slow
 * allocation does not hold up other callers. A key stays in the map after its list runs empty and
 * still counts when the capacity is shared out.
 */
#include "Sonvale/Shared/Arrays/MLArrayCache.hpp"

#include <algorithm>

#include "Sonvale/Shared/Arrays/ANEOptimizer.hpp"

namespace sonvale {

// Covers the same two fields as CacheKey's equality, so equal keys hash alike. Each step mixes in
// the hash so far, which makes the order of dimensions count.
std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
    std::size_t hash = std::hash<int>()(static_cast<int>(key.dataType));
    for (auto dimension : key.shape) {
        hash ^= std::hash<std::int64_t>()(dimension) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize), logger_("MLArrayCache") {}

ml::MultiArray MLArrayCache::getArray(const ml::Shape& shape, ml::MultiArrayDataType dataType) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(CacheKey{shape, dataType});
        if (it != cache_.end() && !it->second.empty()) {
            // Moving the handle out and popping the slot gives the array to one caller; left in
            // the list, it would be handed to the next caller too.
            ml::MultiArray array = std::move(it->second.back());
            it->second.pop_back();
            return array;
        }
    }
    return ANEOptimizer::createANEAlignedArray(shape, dataType);
}

void MLArrayCache::returnArray(const ml::MultiArray& array) {
    if (!array) return;
    CacheKey key{array.shape(), array.dataType()};
    {
        std::lock_guard lock(mutex_);
        // With maxCacheSize 100 and 3 keys present the limit is 33 arrays per key; with more than
        // 100 keys it is 0 and returned arrays are dropped. A key seen for the first time is not
        // yet counted, and the floor of 1 avoids dividing by zero on an empty cache.
        const auto keys = std::max<std::size_t>(cache_.size(), 1);
        const std::size_t limit = static_cast<std::size_t>(maxCacheSize_) / keys;
        auto it = cache_.find(key);
        const std::size_t held = it == cache_.end() ? 0 : it->second.size();
        if (held >= limit) return;
        // Done after the limit check, so a dropped array costs no clearing. Other types keep their
        // old contents. The caller's handle still refers to the stored array and must not be used
        // for writing afterwards.
        if (array.dataType() == ml::MultiArrayDataType::float32) array.fill(0);
        cache_[key].push_back(array);
    }
    logger_.debug("Returned array to cache for shape: " + ml::MultiArray::shapeText(array.shape()));
}

void MLArrayCache::prewarm(const std::vector<std::pair<ml::Shape, ml::MultiArrayDataType>>& shapes) {
    logger_.info("Pre-warming cache with " + std::to_string(shapes.size()) + " shapes");
    if (shapes.empty()) return;
    // 8 pairs give min(12, 5) = 5 arrays each and 40 pairs give 2. The empty list has to be turned
    // away first because its size is the divisor.
    const std::size_t perShape = std::min<std::size_t>(static_cast<std::size_t>(maxCacheSize_) / shapes.size(), 5);
    for (const auto& [shape, dataType] : shapes) {
        // Built apart from the cache, so a failure part way leaves the key's present list
        // untouched.
        std::vector<ml::MultiArray> arrays;
        try {
            for (std::size_t i = 0; i < perShape; ++i) arrays.push_back(ANEOptimizer::createANEAlignedArray(shape, dataType));
        } catch (const std::exception& error) {
            logger_.error("Failed to pre-warm shape " + ml::MultiArray::shapeText(shape) + ": " + error.what());
            continue;
        }
        std::lock_guard lock(mutex_);
        cache_[CacheKey{shape, dataType}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    // The swap keeps the lock short: the old lists are destroyed when this local goes out of
    // scope, after the mutex is released.
    decltype(cache_) dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(cache_);
    }
    logger_.info("Cache cleared");
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::size_t MLArrayCache::cachedCount(const ml::Shape& shape, ml::MultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    return it == cache_.end() ? 0 : it->second.size();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache(100);
    return cache;
}

ml::DictionaryFeatureProvider compatPrediction(const ml::Model& model, const ml::FeatureProvider& input,
                                               const ml::PredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sonvale
