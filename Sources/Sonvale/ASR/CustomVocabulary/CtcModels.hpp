#pragma once
// The second acoustic model of vocabulary boosting: a Parakeet model with a CTC head, whose
// per-frame token probabilities the keyword spotter searches. Its repository holds a
// mel-spectrogram front end, the encoder with the CTC head, the token vocabulary
// ("vocab.json") and the subword tokenizer files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonvale/Repo.hpp"

namespace sonvale {

/// The CTC models that can serve vocabulary boosting.
class CtcModelVariant {
public:
    enum Case : std::uint8_t { ctc110m, ctc06b };
    static constexpr std::size_t caseCount = 2;

    constexpr CtcModelVariant(Case value) : value_(value) {}  // implicit: CtcModelVariant::ctc110m is a variant
    static const std::array<CtcModelVariant, caseCount>& allCases();
    /// The variant of this raw value ("ctc110m", "ctc06b"; exact case), or none.
    static std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);

    std::string_view rawValue() const;
    /// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
    std::string_view displayName() const;
    Repo repo() const;

    constexpr operator Case() const { return value_; }

private:
    Case value_;
};

struct CtcModels {
    /// CTC token id to its subword piece.
    using Vocabulary = std::map<std::int64_t, std::string>;

    /// 16 kHz samples in, mel features out.
    ml::Model melSpectrogram;
    /// Mel features in, per-frame CTC outputs out.
    ml::Model encoder;
    ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    CtcModelVariant variant;

    /// Application Support / "Sonvale" / "Models" / the repository's folder name. Throws
    /// CtcTokenizer::Error (applicationSupportNotFound) when there is no such folder.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    /// Low-precision GPU accumulation allowed, CPU and Neural Engine.
    static ml::ModelConfiguration defaultConfiguration();
    /// Both model bundles and "vocab.json" exist in this folder.
    static bool modelsExist(const std::filesystem::path& folder);

    /// Makes the variant's models present in `folder` (default: the default cache folder) and
    /// returns it. The repository always lands in the folder named after it beside the
    /// target; with `force` only that folder is deleted first. Throws when the models are not
    /// in the target afterwards (a target of another name than the repository's folder).
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder,
                                          CtcModelVariant variant = CtcModelVariant::ctc110m, bool force = false);
    /// Loads both models (downloading missing ones into the folder named after the
    /// repository beside `folder`) and the vocabulary of `folder`.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant = CtcModelVariant::ctc110m);
    /// download without force, then load from the returned folder.
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder,
                                     CtcModelVariant variant = CtcModelVariant::ctc110m);
    /// Loads the two bundles of `folder` itself, never downloading; a bundle that does not
    /// load is compiled and its compiled copy loaded.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant = CtcModelVariant::ctc110m);

    /// Reads "vocab.json" of the folder: a JSON object of decimal ids to pieces. Keys that
    /// are not decimal integers are skipped; of two keys with the same value the first in
    /// the file wins. Throws AsrModelsError (modelNotFound) when the file is missing and
    /// AsrModelsError (loadingFailed) when it is unreadable, not JSON, or not an object of
    /// strings, or larger than largestVocabularyFile.
    static Vocabulary loadVocabulary(const std::filesystem::path& folder);
    /// A CTC vocabulary of some thousand pieces is well under 1 MB: a larger file is damaged,
    /// never read whole.
    static constexpr std::uintmax_t largestVocabularyFile = std::uintmax_t(16) << 20;
};

}  // namespace sonvale
