/*
 * Keeps models in two stages: obtained, and ready for use with their token length recorded.
 * loadModelsIfNeeded moves variants from the first stage to the second and downloads those in
 * neither; the accessors look in the maps first and call it on a miss. Registering models fills
 * both stages at once. The mutex is not recursive, so the accessors leave their locked block
 * before calling a method that locks, and methods ending in Locked rely on the caller holding it.
 */
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "Sonvale/TTS/Kokoro/Assets/KokoroModelDescription.hpp"
#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale {

KokoroModelCache::KokoroModelCache(std::optional<std::filesystem::path> directory)
    : logger("com.sonvale.tts", "KokoroModelCache"), directory(std::move(directory)) {}

void KokoroModelCache::loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants) {
    const std::set<Variant> requested = variants && !variants->empty()
                                            ? *variants
                                            : std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond};
    std::set<Variant> toFetch;
    {
        std::lock_guard lock(mutex_);
        // Tracked apart from toFetch: a variant obtained earlier but not yet ready needs no
        // download, but still has to be made ready below.
        bool anyMissing = false;
        for (Variant variant : requested) {
            if (kokoroModels.contains(variant)) continue;
            anyMissing = true;
            if (!downloadedModels.contains(variant)) toFetch.insert(variant);
        }
        if (!anyMissing) return;
    }

    std::optional<TtsModels> fetched;
    // Runs without the lock, and an exception leaves from here before any map has changed.
    if (!toFetch.empty()) fetched = TtsModels::download({.variants = toFetch, .directory = directory});

    std::lock_guard lock(mutex_);
    if (fetched) {
        // Stores everything the download returned, even variants outside this request, so that a
        // later call for them needs no download.
        for (const auto& [variant, model] : fetched->kokoroModels) downloadedModels.insert_or_assign(variant, model);
    }
    for (Variant variant : requested) {
        // Another call may have made it ready while this one was downloading.
        if (kokoroModels.contains(variant)) continue;
        const auto found = downloadedModels.find(variant);
        // Variants handled earlier in this loop stay ready when a later one throws.
        if (found == downloadedModels.end()) throw TTSError::modelNotFound(std::string(variant.fileName()));
        kokoroModels.insert_or_assign(variant, found->second);
        tokenLengthCache.insert_or_assign(variant, KokoroModelDescription::inferTokenLength(found->second));
        logger.info("Loaded Kokoro " + std::string(KokoroModelDescription::label(variant)) + " model from cache");
    }
    settleReferenceDimensionLocked();

    std::vector<std::string> labels;
    for (const auto& entry : kokoroModels) labels.emplace_back(KokoroModelDescription::label(entry.first));
    // The labels sort as text, so with both variants ready the list reads "15s, 5s".
    std::sort(labels.begin(), labels.end());
    std::string list;
    for (const auto& label : labels) list += (list.empty() ? "" : ", ") + label;
    logger.info("Kokoro models ready: [" + list + "]");
}

ml::Model KokoroModelCache::model(Variant variant) {
    {
        std::lock_guard lock(mutex_);
        if (const auto found = kokoroModels.find(variant); found != kokoroModels.end()) return found->second;
    }
    loadModelsIfNeeded(std::set<Variant>{variant});
    std::lock_guard lock(mutex_);
    const auto found = kokoroModels.find(variant);
    if (found == kokoroModels.end()) throw TTSError::modelNotFound(std::string(variant.fileName()));
    return found->second;
}

int KokoroModelCache::tokenLength(Variant variant) {
    {
        std::lock_guard lock(mutex_);
        if (const auto found = tokenLengthCache.find(variant); found != tokenLengthCache.end()) return found->second;
    }
    // model() loads the variant if necessary and takes the lock itself, so it is called between
    // the two locked sections. The length is then read from the returned model without holding the
    // lock.
    const int length = KokoroModelDescription::inferTokenLength(model(variant));
    std::lock_guard lock(mutex_);
    tokenLengthCache.insert_or_assign(variant, length);
    return length;
}

int KokoroModelCache::referenceEmbeddingDimension() {
    {
        std::lock_guard lock(mutex_);
        if (referenceDimension) return *referenceDimension;
        // A model can be ready while the width is still open: a load that throws for a later
        // variant leaves before settling it. The width is then read from that model, with no
        // further load.
        if (referenceModelLocked()) {
            settleReferenceDimensionLocked();
            return *referenceDimension;
        }
    }
    loadModelsIfNeeded(std::set<Variant>{Variant::fifteenSecond});
    std::lock_guard lock(mutex_);
    if (!referenceDimension && !referenceModelLocked()) {
        throw TTSError::modelNotFound("Kokoro reference embedding model not available");
    }
    // A width or a ready model exists by now, and refDim falls back to a default where the model
    // declares no usable size, so the optional holds a value when it is read below.
    settleReferenceDimensionLocked();
    return *referenceDimension;
}

void KokoroModelCache::registerPreloadedModels(const TtsModels& models) {
    std::lock_guard lock(mutex_);
    for (const auto& [variant, model] : models.kokoroModels) {
        downloadedModels.insert_or_assign(variant, model);
        kokoroModels.insert_or_assign(variant, model);
        // Rewritten together with the model, so a replaced variant does not keep the length of its
        // predecessor.
        tokenLengthCache.insert_or_assign(variant, KokoroModelDescription::inferTokenLength(model));
    }
    // Replacing models leaves a width that is already settled as it was, even if the new model
    // declares another.
    settleReferenceDimensionLocked();
}

std::optional<ml::Model> KokoroModelCache::referenceModelLocked() const {
    if (const auto found = kokoroModels.find(Variant::fifteenSecond); found != kokoroModels.end()) {
        return found->second;
    }
    if (!kokoroModels.empty()) return kokoroModels.begin()->second;
    return std::nullopt;
}

void KokoroModelCache::settleReferenceDimensionLocked() {
    // Fixed once known: the voice vectors already sized by it must keep fitting.
    if (referenceDimension) return;
    if (const auto model = referenceModelLocked()) referenceDimension = KokoroModelDescription::refDim(*model);
}

}  // namespace sonvale
