/*
 * Maps each model repository to the set of file names it needs, and maps model variants to their
 * bundle names. getRequiredModelNames is the entry point by repository: it picks one family's
 * shared set, or builds a smaller one when a variant is given, and returns a copy. The Sortformer
 * and TTS variants also resolve to a single file name, and a Sortformer configuration can be
 * traced back to a bundle that suits it.
 */
#include "Sonvale/ModelNames.hpp"

#include <initializer_list>

#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"

namespace sonvale::ModelNames {

namespace {

NameSet makeSet(std::initializer_list<std::string_view> names) {
    NameSet set;
    for (std::string_view name : names) set.emplace(name);
    return set;
}

// The first set is taken by value, so a caller can pass one of the shared static sets and get a
// merged copy while the original stays as it was.
NameSet joined(NameSet a, const NameSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}

}  // namespace

// Each required set is built once, on first use (function-local statics initialise
// thread-safely), and then only read.

const NameSet& ASR::requiredModels() {
    static const NameSet set = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

// The repository argument is ignored: all of them share one vocabulary file name.
std::string_view ASR::vocabulary(Repo) { return vocabularyFile; }

const NameSet& CTC::requiredModels() {
    static const NameSet set = makeSet({melSpectrogramPath, audioEncoderPath});
    return set;
}

const NameSet& VAD::requiredModels() {
    static const NameSet set = makeSet({sileroVadFile});
    return set;
}

const NameSet& ParakeetEOU::requiredModels() {
    static const NameSet set = makeSet({encoderFile, decoderFile, jointFile, vocab});
    return set;
}

const NameSet& Diarizer::requiredModels() {
    static const NameSet set = makeSet({segmentationFile, embeddingFile});
    return set;
}

const NameSet& OfflineDiarizer::requiredModels() {
    static const NameSet set = makeSet({segmentationFile, fbankFile, embeddingFile, pldaRhoFile});
    return set;
}

const NameSet& Qwen3ASR::requiredModels() {
    static const NameSet set = makeSet({audioEncoderFile, embeddingFile, decoderStatefulFile});
    return set;
}

// Differs from requiredModels() in one entry, embeddingsFile in place of embeddingFile.
// getRequiredModelNames uses this set for both Qwen3 repositories.
const NameSet& Qwen3ASR::requiredModelsFull() {
    static const NameSet set = makeSet({audioEncoderFile, decoderStatefulFile, embeddingsFile});
    return set;
}

const NameSet& PocketTTS::requiredModels() {
    static const NameSet set =
        makeSet({condStepFile, flowlmStepFile, flowDecoderFile, mimiDecoderFile, constantsBinDir});
    return set;
}

// Kept apart from requiredModels(), so getRequiredModelNames does not ask for the encoder; a
// caller that needs it must add this set itself.
const NameSet& PocketTTS::voiceCloningModels() {
    static const NameSet set = makeSet({mimiEncoderFile});
    return set;
}

const NameSet& G2P::requiredModels() {
    static const NameSet set = makeSet({encoderFile, decoderFile, vocabularyFile});
    return set;
}

// MARK: Sortformer

namespace Sortformer {

namespace {
struct VariantEntry {
    std::string_view name;
    std::string_view fileName;
};
// Rows are found by the number of the variant's case, so their order must follow the enum's
// values. A missing row would still compile and yield empty names.
constexpr std::array<VariantEntry, Variant::caseCount> variantEntries{{
    {"SortformerV2", "SortformerV2.mlmodelc"},
    {"SortformerNvidiaLowV2", "SortformerNvidiaLowV2.mlmodelc"},
    {"SortformerNvidiaHighV2", "SortformerNvidiaHighV2.mlmodelc"},
}};
// Converts the variant to its case, then to an index: a case numbered 1 reads the
// SortformerNvidiaLowV2 row.
const VariantEntry& entry(Variant v) { return variantEntries[static_cast<std::size_t>(static_cast<Variant::Case>(v))]; }
}  // namespace

// The order matters to bundle(configuration), which returns the first match.
const std::array<Variant, Variant::caseCount>& Variant::allCases() {
    static constexpr std::array<Variant, caseCount> cases{default_, nvidiaLowLatency, nvidiaHighLatency};
    return cases;
}

std::string_view Variant::name() const { return entry(*this).name; }
std::string_view Variant::fileName() const { return entry(*this).fileName; }

const SortformerConfig& Variant::defaultConfiguration() const {
    switch (value_) {
        case default_: return SortformerConfig::defaultConfig();
        case nvidiaLowLatency: return SortformerConfig::nvidiaLowLatency();
        case nvidiaHighLatency: return SortformerConfig::nvidiaHighLatency();
    }
    // Reached only if value_ holds none of the three cases.
    return SortformerConfig::defaultConfig();
}

bool Variant::isCompatible(const SortformerConfig& configuration) const {
    return defaultConfiguration().isCompatible(configuration);
}

// Built from allCases(), so a variant added there is required here too.
const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet names;
        for (Variant v : Variant::allCases()) names.emplace(v.fileName());
        return names;
    }();
    return set;
}

std::string_view bundle(Variant variant) { return variant.fileName(); }

// Several variants may accept the same configuration; the earliest in allCases() wins. Without a
// match the result is empty, not a default bundle.
std::optional<std::string_view> bundle(const SortformerConfig& configuration) {
    for (Variant v : Variant::allCases()) {
        if (v.isCompatible(configuration)) return v.fileName();
    }
    return std::nullopt;
}

}  // namespace Sortformer

// MARK: Kokoro

namespace TTS {

const std::array<Variant, Variant::caseCount>& Variant::allCases() {
    static constexpr std::array<Variant, caseCount> cases{fiveSecond, fifteenSecond};
    return cases;
}

int Variant::maxDurationSeconds() const { return value_ == fiveSecond ? 5 : 15; }

std::string_view Variant::fileName() const { return bundle(*this); }

const NameSet& requiredModels() {
    // The five-second name is spelled out again in bundle(), so both places must change together.
    static const NameSet set = makeSet({"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"});
    return set;
}

std::string_view bundle(Variant variant) {
    return variant == Variant::fiveSecond ? std::string_view("kokoro_21_5s.mlmodelc") : defaultBundle;
}

}  // namespace TTS

// MARK: Required names per repository

NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
    // The variant counts only for the diarizer, Kokoro and Sortformer repositories; the others
    // ignore it.
    switch (repo) {
        case Repo::vad: return VAD::requiredModels();
        case Repo::parakeet:
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320: return ParakeetEOU::requiredModels();
        case Repo::diarizer:
            // An absent variant compares unequal to "offline", so it selects the Diarizer set, as
            // does any other text.
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro:
            // The variant names one Kokoro bundle; the grapheme-to-phoneme files go with either.
            if (variant) return joined(makeSet({*variant}), G2P::requiredModels());
            return joined(TTS::requiredModels(), G2P::requiredModels());
        case Repo::sortformer:
            // The variant is taken as the file name itself, unchecked, and replaces the whole set
            // of Sortformer bundles.
            if (variant) return makeSet({*variant});
            return Sortformer::requiredModels();
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::qwen3Asr:
        case Repo::qwen3AsrInt8: return Qwen3ASR::requiredModelsFull();
    }
    // A value outside the listed repositories gives an empty set.
    return {};
}

}  // namespace sonvale::ModelNames
