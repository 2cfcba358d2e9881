#pragma once
// The file names each model family needs: compiled bundles (".mlmodelc" folders),
// vocabularies (".json"), constant tables, and the sets that must exist in a
// repository's local folder before its models count as present.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Sonvale/Repo.hpp"

namespace sonvale {

struct SortformerConfig;

namespace ModelNames {

/// A set of file or folder names; order immaterial (kept sorted for stable output).
using NameSet = std::set<std::string, std::less<>>;

/// Names that must exist in the repository's local folder. The variant matters only for
/// `diarizer` ("offline" selects the offline pipeline), `kokoro` and `sortformer` (where it
/// is a bundle file name, taken as given).
NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

// Parakeet TDT.
namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
/// The four bundles; the vocabulary is not a member.
const NameSet& requiredModels();
/// The vocabulary file of a recognition repository: the same for every repository.
std::string_view vocabulary(Repo repo);
}  // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

// The online (chunked) diarizer.
namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = "FBank.mlmodelc";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Qwen3ASR {
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder.mlmodelc";
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";  // a raw file, not a bundle
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
const NameSet& requiredModels();
/// What the download of a Qwen3 repository must provide.
const NameSet& requiredModelsFull();
}  // namespace Qwen3ASR

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view mimiDecoder = "mimi_decoder_v2";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder_v2.mlmodelc";
inline constexpr std::string_view mimiEncoder = "mimi_encoder";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoder.mlmodelc";
inline constexpr std::string_view constantsBinDir = "constants_bin";  // a folder of raw constant tables
/// Synthesis models; the voice-cloning encoder is not a member.
const NameSet& requiredModels();
const NameSet& voiceCloningModels();
}  // namespace PocketTTS

// Grapheme to phoneme.
namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

namespace Sortformer {
inline constexpr std::string_view defaultBundle = "SortformerV2.mlmodelc";

/// The exported streaming-diarizer models, one per configuration preset.
class Variant {
public:
    enum Case : std::uint8_t { default_, nvidiaLowLatency, nvidiaHighLatency };
    static constexpr std::size_t caseCount = 3;

    constexpr Variant(Case value) : value_(value) {}  // implicit: Variant::default_ is a Variant
    static const std::array<Variant, caseCount>& allCases();

    /// "SortformerV2", "SortformerNvidiaLowV2", "SortformerNvidiaHighV2".
    std::string_view name() const;
    /// name() + ".mlmodelc".
    std::string_view fileName() const;
    /// The configuration preset of the same name.
    const SortformerConfig& defaultConfiguration() const;
    /// Same chunk window ((chunkLen + contexts) x subsampling), fifoLen and spkcacheLen
    /// as this variant's preset.
    bool isCompatible(const SortformerConfig& configuration) const;

    constexpr operator Case() const { return value_; }

private:
    Case value_;
};

inline constexpr Variant defaultVariant = Variant::default_;

/// The file names of all three variants.
const NameSet& requiredModels();
std::string_view bundle(Variant variant);
/// The bundle of the first variant (in case order) compatible with the configuration.
std::optional<std::string_view> bundle(const SortformerConfig& configuration);
}  // namespace Sortformer

// Kokoro.
namespace TTS {
inline constexpr std::string_view defaultBundle = "kokoro_21_15s.mlmodelc";

/// The two fixed-window Kokoro models.
class Variant {
public:
    enum Case : std::uint8_t { fiveSecond, fifteenSecond };
    static constexpr std::size_t caseCount = 2;

    constexpr Variant(Case value) : value_(value) {}  // implicit: Variant::fiveSecond is a Variant
    static const std::array<Variant, caseCount>& allCases();

    /// Longest audio the model produces in one pass: 5 or 15 seconds.
    int maxDurationSeconds() const;
    /// The bundle file name, as bundle(for:) gives it.
    std::string_view fileName() const;

    constexpr operator Case() const { return value_; }

private:
    Case value_;
};

inline constexpr Variant defaultVariant = Variant::fifteenSecond;

const NameSet& requiredModels();
/// "kokoro_21_5s.mlmodelc" or "kokoro_21_15s.mlmodelc".
std::string_view bundle(Variant variant);
}  // namespace TTS

}  // namespace ModelNames
}  // namespace sonvale

template <>
struct std::hash<sonvale::ModelNames::Sortformer::Variant> {
    std::size_t operator()(sonvale::ModelNames::Sortformer::Variant v) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<sonvale::ModelNames::Sortformer::Variant::Case>(v)));
    }
};

template <>
struct std::hash<sonvale::ModelNames::TTS::Variant> {
    std::size_t operator()(sonvale::ModelNames::TTS::Variant v) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<sonvale::ModelNames::TTS::Variant::Case>(v)));
    }
};
